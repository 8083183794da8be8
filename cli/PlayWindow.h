#pragma once

#include <string>
#include <vector>

#include "engine/interface/IFrameInfo.h"

struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Window;
union SDL_Event;

namespace PeltoCli {

// The window of `pelto play`: one pane per played file, side by side, each
// picture scaled to fit its pane with the movie's aspect. A new picture is
// copied once, straight from the engine's frame into a streaming texture;
// the renderer converts YUV itself, so the engine hands out YUV pictures
// where it can and the host never touches a pixel.
class PlayWindow {
public:
    // What the person at the keyboard asked for.
    enum class Command { Pause, SeekBack, SeekForward, VolumeUp, VolumeDown, Slower, Faster, FullScreen, Quit };

    // The size a pane wants: the picture's pixels and its pixel aspect.
    struct Pane {
        int width = 0;
        int height = 0;
        double pixelAspect = 1.0;
    };

    // True when a window system is there to talk to.
    static bool displayPresent();
    // Formats upload() takes without any conversion.
    static bool uploads(Pelto::PixelFormat format);

    PlayWindow(const std::string& title, const std::vector<Pane>& panes);
    ~PlayWindow();
    PlayWindow(const PlayWindow&) = delete;
    PlayWindow& operator=(const PlayWindow&) = delete;

    // Copies the picture of `frame` into the texture of pane `pane`: the one
    // copy of a new frame. The format must be one uploads() accepts.
    void upload(int pane, const Pelto::IFrame& frame);
    // Shows `text` over the pictures for a moment from now; while it shows,
    // newer text replaces it (the time moves on).
    void showOverlay(const std::string& text);
    void updateOverlay(const std::string& text);
    bool overlayShown() const;
    // Draws the window when something changed since the last draw: a new
    // picture, the overlay, or the window system lost or resized the window.
    void present();
    // Waits up to `seconds` for input (returns at once when there is some)
    // and returns what was asked for. A closed window asks to quit.
    std::vector<Command> poll(double seconds);
    void toggleFullScreen();

private:
    struct PaneState {
        Pane want;
        SDL_Texture* texture = nullptr;
        int textureFormat = 0;
        int textureWidth = 0;
        int textureHeight = 0;
    };

    void handleEvent(const SDL_Event& event, std::vector<Command>& commands);
    void drawOverlay(int windowWidth, int windowHeight);

    SDL_Window* m_window = nullptr;
    SDL_Renderer* m_renderer = nullptr;
    std::vector<PaneState> m_panes;
    std::string m_overlay;
    double m_overlayUntil = 0;
    bool m_overlayDrawn = false;
    bool m_dirty = true;
    bool m_fullScreen = false;
    int m_windowedWidth = 0, m_windowedHeight = 0;
};

}  // namespace PeltoCli
