#pragma once

// SDL2 is not linked with the program but loaded when `pelto play` opens its
// window: with its window-system libraries it is some fifty libraries and
// 6 MB that every other command would load at start for nothing.
//
// The window code calls SDL by its usual names; the definitions in
// SdlLibrary.cpp forward each call to the loaded library. The first call
// throws Kolm::Error when the library cannot be loaded, which the player
// treats like a display it cannot open.
namespace SdlLibrary {

// Address of SDL's entry `name`; loads the library on first use.
void* entry(const char* name);

}  // namespace SdlLibrary
