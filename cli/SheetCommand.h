#pragma once

#include <string>
#include <vector>

#include "cli/CommandLine.h"

namespace PeltoCli {

// pelto sheet FILE OUT [--grid CxR] [--width W]: a contact sheet, C x R
// evenly spaced frames of a movie with their time codes, as one JPEG, PNG or
// WebP image W pixels wide. Each cell's frame and place are listed on
// standard output.
class SheetCommand {
public:
    static int run(CommandLine& args);

    // The geometry of a sheet: where cell k's picture and label go.
    struct Layout {
        int columns = 0, rows = 0;
        int width = 0, height = 0;
        int gap = 0;
        int cellWidth = 0, pictureHeight = 0;
        int labelHeight = 0, scale = 1;

        int cellX(int k) const { return gap + (k % columns) * (cellWidth + gap); }
        int cellY(int k) const { return gap + (k / columns) * (pictureHeight + labelHeight + gap); }
    };
    // A sheet of `width` pixels for pictures of pictureWidth x pictureHeight.
    static Layout layout(int columns, int rows, int width, int pictureWidth, int pictureHeight);
    // The frames of the cells: the first and last frames and evenly spaced
    // ones between (fewer cells when the movie has fewer frames).
    static std::vector<long long> pickFrames(long long frameCount, int cells);
    // Draws text of digits, ':', '.' and '-' into a packed RGB24 canvas; other
    // characters leave a blank. Each font pixel is scale x scale.
    static void drawText(std::vector<unsigned char>& canvas, int canvasWidth, int canvasHeight, int x, int y,
                         const std::string& text, int scale);
    static int textWidth(const std::string& text, int scale);
};

}  // namespace PeltoCli
