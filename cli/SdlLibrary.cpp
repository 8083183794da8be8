/*
 * Supplies this program's own definitions of the SDL 2 functions it calls. Each one loads the SDL
 * shared library at run time and forwards to the real entry point, so calls to these names bind to
 * the definitions here. The library is opened on the first call to any forwarder, and each
 * forwarder looks up its own symbol by name on its first call.
 */
#include "cli/SdlLibrary.h"

#include <SDL.h>

#include "foundation/runtime/Library.h"

namespace SdlLibrary {

void* entry(const char* name) {
    // SDL 2's soname has stayed the same across all its releases. Kept for
    // the life of the process: SDL's threads and atexit work may outlive
    // the window.
    static const Kolm::Library& sdl = *new Kolm::Library(Kolm::Path("libSDL2-2.0.so.0"));
    // The address comes back untyped; each forwarder casts it to its own function type.
    return sdl.proc(name);
}

}  // namespace SdlLibrary

// Each forwarder resolves its entry once (a thread-safe static) and calls
// it; the compiler checks every signature against SDL's own declaration.
#define PELTO_SDL_FORWARD(ret, name, params, args)                                            \
    extern "C" ret SDLCALL name params {                                                      \
        static const auto target = reinterpret_cast<decltype(&name)>(SdlLibrary::entry(#name)); \
        return target args;                                                                   \
    }

// Each line gives the return type, the SDL name, the named parameter list and the same names as
// arguments. SDL_GetError, for example, expands to extern "C" const char* SDLCALL
// SDL_GetError(void), which caches its target and returns target(). Forwarders returning void
// still write return target args, which C++ allows for a void expression.
PELTO_SDL_FORWARD(SDL_Renderer*, SDL_CreateRenderer, (SDL_Window* window, int index, Uint32 flags), (window, index, flags))
PELTO_SDL_FORWARD(SDL_Texture*, SDL_CreateTexture, (SDL_Renderer* renderer, Uint32 format, int access, int w, int h), (renderer, format, access, w, h))
PELTO_SDL_FORWARD(SDL_Window*, SDL_CreateWindow, (const char* title, int x, int y, int w, int h, Uint32 flags), (title, x, y, w, h, flags))
PELTO_SDL_FORWARD(void, SDL_DestroyRenderer, (SDL_Renderer* renderer), (renderer))
PELTO_SDL_FORWARD(void, SDL_DestroyTexture, (SDL_Texture* texture), (texture))
PELTO_SDL_FORWARD(void, SDL_DestroyWindow, (SDL_Window* window), (window))
PELTO_SDL_FORWARD(const char*, SDL_GetError, (void), ())
PELTO_SDL_FORWARD(int, SDL_GetRendererOutputSize, (SDL_Renderer* renderer, int* w, int* h), (renderer, w, h))
PELTO_SDL_FORWARD(Uint64, SDL_GetTicks64, (void), ())
PELTO_SDL_FORWARD(void, SDL_GetWindowSize, (SDL_Window* window, int* w, int* h), (window, w, h))
PELTO_SDL_FORWARD(int, SDL_InitSubSystem, (Uint32 flags), (flags))
PELTO_SDL_FORWARD(int, SDL_PollEvent, (SDL_Event* event), (event))
PELTO_SDL_FORWARD(void, SDL_Quit, (void), ())
PELTO_SDL_FORWARD(int, SDL_RenderClear, (SDL_Renderer* renderer), (renderer))
PELTO_SDL_FORWARD(int, SDL_RenderCopy, (SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect* srcrect, const SDL_Rect* dstrect), (renderer, texture, srcrect, dstrect))
PELTO_SDL_FORWARD(int, SDL_RenderFillRect, (SDL_Renderer* renderer, const SDL_Rect* rect), (renderer, rect))
PELTO_SDL_FORWARD(int, SDL_RenderFillRects, (SDL_Renderer* renderer, const SDL_Rect* rects, int count), (renderer, rects, count))
PELTO_SDL_FORWARD(void, SDL_RenderPresent, (SDL_Renderer* renderer), (renderer))
PELTO_SDL_FORWARD(SDL_bool, SDL_SetHint, (const char* name, const char* value), (name, value))
PELTO_SDL_FORWARD(int, SDL_SetRenderDrawBlendMode, (SDL_Renderer* renderer, SDL_BlendMode blendMode), (renderer, blendMode))
PELTO_SDL_FORWARD(int, SDL_SetRenderDrawColor, (SDL_Renderer* renderer, Uint8 r, Uint8 g, Uint8 b, Uint8 a), (renderer, r, g, b, a))
PELTO_SDL_FORWARD(int, SDL_SetWindowFullscreen, (SDL_Window* window, Uint32 flags), (window, flags))
PELTO_SDL_FORWARD(void, SDL_SetWindowSize, (SDL_Window* window, int w, int h), (window, w, h))
PELTO_SDL_FORWARD(void, SDL_SetYUVConversionMode, (SDL_YUV_CONVERSION_MODE mode), (mode))
PELTO_SDL_FORWARD(int, SDL_UpdateNVTexture, (SDL_Texture* texture, const SDL_Rect* rect, const Uint8* Yplane, int Ypitch, const Uint8* UVplane, int UVpitch), (texture, rect, Yplane, Ypitch, UVplane, UVpitch))
PELTO_SDL_FORWARD(int, SDL_UpdateTexture, (SDL_Texture* texture, const SDL_Rect* rect, const void* pixels, int pitch), (texture, rect, pixels, pitch))
PELTO_SDL_FORWARD(int, SDL_UpdateYUVTexture, (SDL_Texture* texture, const SDL_Rect* rect, const Uint8* Yplane, int Ypitch, const Uint8* Uplane, int Upitch, const Uint8* Vplane, int Vpitch), (texture, rect, Yplane, Ypitch, Uplane, Upitch, Vplane, Vpitch))
PELTO_SDL_FORWARD(int, SDL_WaitEventTimeout, (SDL_Event* event, int timeout), (event, timeout))
