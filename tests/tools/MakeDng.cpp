// Writes a small synthetic camera raw file: a 64 x 48 Bayer (RGGB) mosaic of
// 16-bit samples with the DNG tags a raw decoder needs. Tests copy it under
// other raw extensions, since no package ships a raw sample.
//   pelto_make_dng OUT.dng
#include <cstdint>
#include <cstdio>
#include <vector>

#include <tiffio.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pelto_make_dng OUT.dng\n");
        return 2;
    }
    const uint32_t width = 64, height = 48;
    TIFF* tif = TIFFOpen(argv[1], "w");
    if (!tif) return 1;
    static const uint8_t dngVersion[4] = {1, 4, 0, 0};
    static const uint16_t repeat[2] = {2, 2};
    static const uint8_t pattern[4] = {0, 1, 1, 2};  // R G / G B
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_MAKE, "Pelto");
    TIFFSetField(tif, TIFFTAG_MODEL, "Synthetic");
    TIFFSetField(tif, TIFFTAG_DNGVERSION, dngVersion);
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Pelto Synthetic");
    TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
    TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
    // Smooth ramps per colour, so the decoded picture has real structure.
    std::vector<uint16_t> row(width);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const bool red = (y % 2 == 0) && (x % 2 == 0);
            const bool blue = (y % 2 == 1) && (x % 2 == 1);
            const uint32_t value = red ? x * 900 : blue ? y * 1200 : 8000 + x * 300 + y * 200;
            row[x] = uint16_t(value > 65535 ? 65535 : value);
        }
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) {
            TIFFClose(tif);
            return 1;
        }
    }
    TIFFClose(tif);
    return 0;
}
