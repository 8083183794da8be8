#include "cli/PlayWindow.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/CommandLine.h"
#include "foundation/base/Error.h"

// SDL opens the session bus as it starts, and the bus library keeps its
// global tables until the process ends: it can only be shut down when no
// one else in the process uses it, which a sound backend may. A leak
// checker in a checked build of the program is told so, instead of
// failing every run that opened a window.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace PeltoCli {

namespace {

constexpr double kOverlaySeconds = 1.5;
// Larger movies open scaled down to this box; the window can be resized.
constexpr int kMaxWidth = 1600;
constexpr int kMaxHeight = 900;

[[noreturn]] void sdlFailed(const char* what, const std::string& reason) {
    throw Kolm::errNotSupported(CommandLine::toText(std::string("window: ") + what + " failed: " + reason));
}

[[noreturn]] void sdlFailed(const char* what) { sdlFailed(what, SDL_GetError()); }

// A failure while the window is being made: SDL is shut down again, and its
// reason has to be taken before, since shutting down clears it.
[[noreturn]] void sdlFailedQuitting(const char* what) {
    const std::string reason = SDL_GetError();
    SDL_Quit();
    sdlFailed(what, reason);
}

double seconds() { return double(SDL_GetTicks64()) / 1000.0; }

// SDL's name for the memory layout of an engine picture; 0 when the
// renderer cannot take it as it is.
uint32_t textureFormatOf(Pelto::PixelFormat format) {
    switch (format) {
        case Pelto::YUV420P:
        case Pelto::YUVJ420P: return SDL_PIXELFORMAT_IYUV;
        case Pelto::NV12: return SDL_PIXELFORMAT_NV12;
        case Pelto::RGBA: return SDL_PIXELFORMAT_RGBA32;  // bytes R, G, B, A in memory
        default: return 0;
    }
}

// A 3x5 dot font for the overlay: just the characters of a time code, the
// rate and the volume. Each row is three bits, the left dot highest.
const uint8_t* glyph(char c) {
    static const uint8_t digits[10][5] = {
        {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
        {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
    };
    static const uint8_t colon[5] = {0, 2, 0, 2, 0}, dot[5] = {0, 0, 0, 0, 2}, slash[5] = {1, 1, 2, 4, 4},
                         times[5] = {0, 5, 2, 5, 0}, percent[5] = {5, 1, 2, 4, 5}, question[5] = {7, 1, 3, 0, 2},
                         minus[5] = {0, 0, 7, 0, 0}, blank[5] = {0, 0, 0, 0, 0};
    if (c >= '0' && c <= '9') return digits[c - '0'];
    switch (c) {
        case ':': return colon;
        case '.': return dot;
        case '/': return slash;
        case 'x': return times;
        case '%': return percent;
        case '?': return question;
        case '-': return minus;
        default: return blank;
    }
}

}  // namespace

bool PlayWindow::displayPresent() {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x11 && *x11) || (wayland && *wayland);
}

bool PlayWindow::uploads(Pelto::PixelFormat format) { return textureFormatOf(format) != 0; }

PlayWindow::PlayWindow(const std::string& title, const std::vector<Pane>& panes) {
    // Ctrl-C stays the player's own business (it stops the sound first).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    // Only the window systems the environment names: left to itself SDL
    // would fall back to drivers that draw nowhere. SDL_VIDEODRIVER, when
    // set, still decides.
    std::string drivers;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* x11 = std::getenv("DISPLAY");
    if (wayland && *wayland) drivers = "wayland";
    if (x11 && *x11) drivers += drivers.empty() ? "x11" : ",x11";
    if (!drivers.empty()) SDL_SetHint(SDL_HINT_VIDEODRIVER, drivers.c_str());
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) sdlFailedQuitting("SDL_Init");

    // Every pane at one height, each as wide as its picture's aspect asks.
    int height = 0;
    for (const Pane& p : panes) height = std::max(height, p.height);
    height = std::max(height, 1);
    double width = 0;
    for (const Pane& p : panes) {
        PaneState state;
        state.want = p;
        m_panes.push_back(state);
        const double aspect = p.width > 0 && p.height > 0 ? p.width * p.pixelAspect / p.height : 16.0 / 9.0;
        width += height * aspect;
    }
    const double shrink = std::min({1.0, kMaxWidth / width, kMaxHeight / double(height)});
    m_window = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                std::max(1, int(std::lround(width * shrink))),
                                std::max(1, int(std::lround(height * shrink))), SDL_WINDOW_RESIZABLE);
    if (!m_window) sdlFailedQuitting("SDL_CreateWindow");
    // No vsync: the engine's clock decides when a picture is due, and a
    // present that waits for the screen would hold up the keys and the clock.
    m_renderer = SDL_CreateRenderer(m_window, -1, 0);
    if (!m_renderer) {
        const std::string reason = SDL_GetError();
        SDL_DestroyWindow(m_window);
        SDL_Quit();
        sdlFailed("SDL_CreateRenderer", reason);
    }
    SDL_SetRenderDrawBlendMode(m_renderer, SDL_BLENDMODE_BLEND);
}

PlayWindow::~PlayWindow() {
    for (PaneState& p : m_panes)
        if (p.texture) SDL_DestroyTexture(p.texture);
    SDL_DestroyRenderer(m_renderer);
    SDL_DestroyWindow(m_window);
    SDL_Quit();
}

void PlayWindow::upload(int pane, const Pelto::IFrame& frame) {
    PaneState& p = m_panes.at(size_t(pane));
    const uint32_t format = textureFormatOf(frame.pixelFormat());
    if (!format) throw Kolm::errNotSupported("window: the picture's pixel format cannot be shown");
    const int width = frame.width(), height = frame.height();
    if (!p.texture || p.textureFormat != int(format) || p.textureWidth != width || p.textureHeight != height) {
        if (p.texture) SDL_DestroyTexture(p.texture);
        // Full-range (JPEG) YUV and HD pictures each have their own matrix.
        if (format != SDL_PIXELFORMAT_RGBA32)
            SDL_SetYUVConversionMode(frame.pixelFormat() == Pelto::YUVJ420P ? SDL_YUV_CONVERSION_JPEG
                                                                             : SDL_YUV_CONVERSION_AUTOMATIC);
        p.texture = SDL_CreateTexture(m_renderer, format, SDL_TEXTUREACCESS_STREAMING, width, height);
        if (!p.texture) sdlFailed("SDL_CreateTexture");
        p.textureFormat = int(format);
        p.textureWidth = width;
        p.textureHeight = height;
        p.want.width = width;
        p.want.height = height;
        p.want.pixelAspect = frame.aspect() > 0 ? frame.aspect() : 1.0;
    }
    int result = 0;
    switch (format) {
        case SDL_PIXELFORMAT_IYUV:
            result = SDL_UpdateYUVTexture(p.texture, nullptr, frame.constData(0), frame.lineStripe(0),
                                          frame.constData(1), frame.lineStripe(1), frame.constData(2),
                                          frame.lineStripe(2));
            break;
        case SDL_PIXELFORMAT_NV12:
            result = SDL_UpdateNVTexture(p.texture, nullptr, frame.constData(0), frame.lineStripe(0),
                                         frame.constData(1), frame.lineStripe(1));
            break;
        default: result = SDL_UpdateTexture(p.texture, nullptr, frame.constData(0), frame.lineStripe(0)); break;
    }
    if (result != 0) sdlFailed("texture upload");
    m_dirty = true;
}

void PlayWindow::showOverlay(const std::string& text) {
    m_overlayUntil = seconds() + kOverlaySeconds;
    if (text != m_overlay || !m_overlayDrawn) m_dirty = true;
    m_overlay = text;
}

void PlayWindow::updateOverlay(const std::string& text) {
    if (overlayShown() && text != m_overlay) {
        m_overlay = text;
        m_dirty = true;
    }
}

bool PlayWindow::overlayShown() const { return seconds() < m_overlayUntil; }

void PlayWindow::present() {
    // The overlay's time ran out: one more draw without it.
    if (m_overlayDrawn && !overlayShown()) m_dirty = true;
    if (!m_dirty) return;
    int windowWidth = 0, windowHeight = 0;
    if (SDL_GetRendererOutputSize(m_renderer, &windowWidth, &windowHeight) != 0) sdlFailed("SDL_GetRendererOutputSize");
    SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 255);
    SDL_RenderClear(m_renderer);
    // The panes share the width in proportion to their pictures' widths at
    // one height, and each picture fits its pane with its own aspect.
    std::vector<double> aspects;
    double total = 0;
    for (const PaneState& p : m_panes) {
        const double aspect =
            p.want.width > 0 && p.want.height > 0 ? p.want.width * p.want.pixelAspect / p.want.height : 16.0 / 9.0;
        aspects.push_back(aspect);
        total += aspect;
    }
    double left = 0;
    for (size_t i = 0; i < m_panes.size(); ++i) {
        const double paneWidth = windowWidth * aspects[i] / total;
        if (m_panes[i].texture) {
            const double scale = std::min(paneWidth / aspects[i], double(windowHeight));
            SDL_Rect target;
            target.w = int(std::lround(scale * aspects[i]));
            target.h = int(std::lround(scale));
            target.x = int(std::lround(left + (paneWidth - target.w) / 2));
            target.y = (windowHeight - target.h) / 2;
            SDL_RenderCopy(m_renderer, m_panes[i].texture, nullptr, &target);
        }
        left += paneWidth;
    }
    m_overlayDrawn = overlayShown() && !m_overlay.empty();
    if (m_overlayDrawn) drawOverlay(windowWidth, windowHeight);
    SDL_RenderPresent(m_renderer);
    m_dirty = false;
}

void PlayWindow::drawOverlay(int windowWidth, int windowHeight) {
    // Dots of 2 or 3 pixels depending on the window, in the bottom left
    // corner, clear of the middle of the picture.
    const int dot = windowHeight >= 360 ? 3 : 2;
    const int advance = 4 * dot;
    const int margin = 2 * dot;
    const int boxWidth = std::min(windowWidth, int(m_overlay.size()) * advance + 2 * margin);
    const int boxHeight = 5 * dot + 2 * margin;
    const SDL_Rect box{0, windowHeight - boxHeight, boxWidth, boxHeight};
    SDL_SetRenderDrawColor(m_renderer, 0, 0, 0, 160);
    SDL_RenderFillRect(m_renderer, &box);
    std::vector<SDL_Rect> dots;
    for (size_t i = 0; i < m_overlay.size(); ++i) {
        const uint8_t* rows = glyph(m_overlay[i]);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 3; ++x)
                if (rows[y] & (4 >> x))
                    dots.push_back(SDL_Rect{box.x + margin + int(i) * advance + x * dot, box.y + margin + y * dot, dot, dot});
    }
    SDL_SetRenderDrawColor(m_renderer, 255, 255, 255, 255);
    if (!dots.empty()) SDL_RenderFillRects(m_renderer, dots.data(), int(dots.size()));
}

void PlayWindow::toggleFullScreen() {
    if (!m_fullScreen) SDL_GetWindowSize(m_window, &m_windowedWidth, &m_windowedHeight);
    if (SDL_SetWindowFullscreen(m_window, m_fullScreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) return;
    m_fullScreen = !m_fullScreen;
    // SDL takes the window's size back from the window manager; without one
    // it would keep the size of the screen, so the size before is set again.
    if (!m_fullScreen && m_windowedWidth > 0) SDL_SetWindowSize(m_window, m_windowedWidth, m_windowedHeight);
    m_dirty = true;
}

std::vector<PlayWindow::Command> PlayWindow::poll(double seconds) {
    std::vector<Command> commands;
    SDL_Event event;
    const int waitMs = seconds > 0 ? int(std::min(seconds, 1.0) * 1000.0) : 0;
    if (SDL_WaitEventTimeout(&event, waitMs)) {
        handleEvent(event, commands);
        while (SDL_PollEvent(&event)) handleEvent(event, commands);
    }
    return commands;
}

void PlayWindow::handleEvent(const SDL_Event& event, std::vector<Command>& commands) {
    switch (event.type) {
        case SDL_QUIT: commands.push_back(Command::Quit); return;
        case SDL_WINDOWEVENT:
            // Exposed, resized, restored: whatever the window system lost
            // is drawn again from the textures, without a new upload.
            m_dirty = true;
            return;
        case SDL_KEYDOWN: break;
        default: return;
    }
    // Seeking and the volume may repeat while a key is held; the toggles not.
    const bool repeat = event.key.repeat != 0;
    switch (event.key.keysym.sym) {
        case SDLK_SPACE:
            if (!repeat) commands.push_back(Command::Pause);
            break;
        case SDLK_LEFT: commands.push_back(Command::SeekBack); break;
        case SDLK_RIGHT: commands.push_back(Command::SeekForward); break;
        case SDLK_UP: commands.push_back(Command::VolumeUp); break;
        case SDLK_DOWN: commands.push_back(Command::VolumeDown); break;
        case SDLK_LEFTBRACKET:
            if (!repeat) commands.push_back(Command::Slower);
            break;
        case SDLK_RIGHTBRACKET:
            if (!repeat) commands.push_back(Command::Faster);
            break;
        case SDLK_f:
            if (!repeat) commands.push_back(Command::FullScreen);
            break;
        case SDLK_q:
        case SDLK_ESCAPE: commands.push_back(Command::Quit); break;
        default: break;
    }
}

}  // namespace PeltoCli
