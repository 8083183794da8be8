// The command-line host, driven as a person would: the built executable on
// files made at test time, its JSON read by Python's json module, its output
// files checked by pngcheck, webpinfo and ImageMagick.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/frames/MediaTools.h"

namespace {

const std::string kPelto = PELTO_CLI;
const std::string kConvert = "convert-im6.q16hdri";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

class PeltoCli : public testing::Test {
protected:
    MediaTools tools;

    std::string text(const std::string& name) {
        std::string s;
        for (uint8_t c : tools.read(name)) s += char(c);
        return s;
    }

    void make(const std::string& command) { ASSERT_EQ(tools.run(command), 0) << command << "\n" << tools.log(); }

    Outcome pelto(const std::string& arguments) {
        const int status = tools.run("(" + kPelto + " " + arguments + " >out.txt 2>err.txt)");
        return {status, text("out.txt"), text("err.txt")};
    }

    // One line per JSON object, fields picked by Python's json module.
    std::string jsonFields(const std::string& file, const std::string& expression) {
        const std::string script = "import json,sys\nfor line in open('" + file +
                                   "'):\n  o=json.loads(line)\n  print(" + expression + ")\n";
        tools.write("fields.py", std::vector<uint8_t>(script.begin(), script.end()));
        EXPECT_EQ(tools.run("(python3 fields.py > fields.txt)"), 0) << tools.log();
        return text("fields.txt");
    }
};

TEST_F(PeltoCli, InfoDescribesEveryFileAndReportsFailures) {
    make(kConvert + " -size 40x30 gradient:red-blue turned.jpg && exiftool -q -overwrite_original -n -Orientation=6 "
                    "turned.jpg");
    make(kConvert + " -size 5x4 xc:red 'odd \"name\" é.png'");
    Outcome o = pelto("info --json turned.jpg missing.png 'odd \"name\" é.png'");
    EXPECT_EQ(o.status, 1) << "one file failed";
    EXPECT_EQ(o.err, "pelto: unable to open image `" + tools.path("missing.png") +
                         "': No such file or directory (code 2)\n");
    tools.write("info.json", std::vector<uint8_t>(o.out.begin(), o.out.end()));
    EXPECT_EQ(jsonFields("info.json",
                         "o['path'], o['provider'], o['providerName'], o['formatCode'], o['mediaType'], "
                         "o['frameCount'], [(f['width'], f['height'], f['pixelFormat'], f['channels']) for f in "
                         "o['frames']]"),
              "turned.jpg 100 Generic Image file 2 image 1 [(30, 40, 102, 4)]\n"
              "odd \"name\" é.png 100 Generic Image file 3 image 1 [(5, 4, 102, 4)]\n");

    o = pelto("info turned.jpg");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("frame 0:     30 x 40, pixel format 102, 4 channels"), std::string::npos) << o.out;
}

TEST_F(PeltoCli, ConvertWritesTheFormatTheNameAsksFor) {
    make(kConvert + " -size 64x48 gradient:orange-navy photo.jpg");
    make(kConvert + " -size 64x48 gradient:red-blue -alpha set -channel A -fx 'i<32?1:0.5' +channel clear.png");

    // Opaque in, opaque out: colour type 2, same pixels as ImageMagick decodes.
    Outcome o = pelto("convert photo.jpg photo.png");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tools.run("pngcheck photo.png"), 0) << tools.log();
    EXPECT_EQ(tools.read("photo.png")[25], 2);
    make(kConvert + " photo.jpg -depth 8 rgb:a.rgb && " + kConvert + " photo.png -depth 8 rgb:b.rgb");
    const std::vector<uint8_t> a = tools.read("a.rgb"), b = tools.read("b.rgb");
    ASSERT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    EXPECT_LE(worst, 1);

    // Alpha is kept for PNG and WebP.
    ASSERT_EQ(pelto("convert clear.png clear-out.png").status, 0);
    EXPECT_EQ(tools.read("clear-out.png")[25], 6);
    ASSERT_EQ(pelto("convert clear.png clear.webp").status, 0);
    ASSERT_EQ(tools.run("webpinfo clear.webp"), 0);
    EXPECT_NE(tools.log().find("ALPH"), std::string::npos);
    ASSERT_EQ(pelto("convert clear.png CLEAR.JPG").status, 0);

    // An alpha channel that is opaque everywhere is left out by the writers
    // themselves: colour type 2 and no ALPH chunk, the colours exactly the
    // source's (on a size past several PNG bands).
    make(kConvert + " -size 150x70 gradient:orange-navy -attenuate 0.4 +noise Gaussian -alpha set PNG32:opaque.png");
    ASSERT_EQ(pelto("convert opaque.png opaque-out.png").status, 0);
    EXPECT_EQ(tools.read("opaque-out.png")[25], 2);
    make(kConvert + " opaque.png -depth 8 rgb:c.rgb && " + kConvert + " opaque-out.png -depth 8 rgb:d.rgb");
    EXPECT_EQ(tools.read("c.rgb"), tools.read("d.rgb"));
    ASSERT_EQ(pelto("convert opaque.png opaque.webp").status, 0);
    ASSERT_EQ(tools.run("webpinfo opaque.webp"), 0);
    EXPECT_EQ(tools.log().find("ALPH"), std::string::npos);

    // A proxy fits the box; a chosen quality reaches the file.
    ASSERT_EQ(pelto("convert photo.jpg proxy.jpg --size 32x32 --quality 50").status, 0);
    make("(identify-im6.q16hdri -format '%wx%h %Q' proxy.jpg > id.txt)");
    EXPECT_EQ(text("id.txt"), "32x24 50");
}

TEST_F(PeltoCli, UsageErrorsExit2AndFailuresExit1) {
    make(kConvert + " -size 4x4 xc:red in.png");
    const char* usage[] = {
        "",
        "frobnicate",
        "info",
        "info --bogus in.png",
        "convert in.png",
        "convert in.png out.gif",
        "convert in.png out.png --quality 80",
        "convert in.png out.jpg --quality 0",
        "convert in.png out.jpg --size 10",
        "convert in.png out.jpg --size 0x10",
        "convert in.png out.jpg --size",
    };
    for (const char* arguments : usage) {
        SCOPED_TRACE(arguments);
        Outcome o = pelto(arguments);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("usage: pelto"), std::string::npos) << o.err;
    }
    Outcome o = pelto("convert missing.png out.jpg");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pelto: unable to open image `" + tools.path("missing.png") +
                         "': No such file or directory (code 2)\n");
    o = pelto("convert in.png no/such/dir/out.png");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pelto: No such file or directory : write image file : no/such/dir/out.png (code 2)\n");
    EXPECT_EQ(pelto("--help").status, 0);
}

// Output that cannot be written (a full disk) is a failure of the command:
// one line naming what could not be written, exit 1, whatever it was.
TEST_F(PeltoCli, OutputThatCannotBeWrittenFailsOnOneLine) {
    make(kConvert + " -size 16x12 xc:red in.png");
    make("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25 -frames:v 5 -pix_fmt yuv420p clip.mkv");
    make("ln -s /dev/full full.png && ln -s /dev/full full.rgba");
    struct Case {
        std::string arguments;
        std::string message;
    } cases[] = {
        {"info in.png clip.mkv > /dev/full", "cannot write standard output: No space left on device (code 28)"},
        {"info --json clip.mkv missing.png > /dev/full", "cannot write standard output"},
        {"sheet clip.mkv sheet.png --grid 2x1 > /dev/full", "cannot write standard output"},
        {"demo demo > /dev/full", "cannot write standard output"},
        {"--help > /dev/full", "cannot write standard output"},
        {"convert in.png full.png", "No space left on device"},
        {"frame clip.mkv full.rgba --index 1", "No space left on device"},
        {"decode clip.mkv -o - > /dev/full", "No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The case's own redirection of standard output stands.
        const Outcome o{tools.run("(" + kPelto + " " + c.arguments + " 2>err.txt)"), "", text("err.txt")};
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err.rfind("pelto: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
    }
    struct stat st {};
    EXPECT_NE(stat(tools.path("sheet.png").c_str(), &st), 0) << "the sheet stops at the failed write";
}

TEST_F(PeltoCli, InfoOnALargeJpegReadsOnlyItsHeader) {
    // 24 megapixels: the picture would take 96 MB as RGBA, and ImageMagick's
    // own copy of it 384 MB. Describing the file must cost no more than a
    // little over starting the program. The same for a WebP file, which
    // ImageMagick decodes whole just to describe it.
    make("ffmpeg -v error -y -f lavfi -i testsrc2=s=6000x4000 -frames:v 1 -q:v 3 big.jpg && "
         "ffmpeg -v error -y -f lavfi -i testsrc2=s=6000x4000 -frames:v 1 -c:v libwebp -quality 50 big.webp");
    const std::string script =
        "import resource,subprocess,sys\n"
        "r=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL)\n"
        "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n";
    tools.write("peak.py", std::vector<uint8_t>(script.begin(), script.end()));
    // The peak resident size of one run in kB, as the kernel counted it.
    auto peak = [&](const std::string& arguments) {
        EXPECT_EQ(tools.run("(python3 peak.py " + kPelto + " " + arguments + " > peak.txt)"), 0) << tools.log();
        int status = -1;
        long kilobytes = 0;
        std::istringstream(text("peak.txt")) >> status >> kilobytes;
        EXPECT_EQ(status, 0) << arguments;
        return kilobytes;
    };
    const long start = peak("--help");
    EXPECT_GT(start, 0);
    for (const char* file : {"big.jpg", "big.webp"}) {
        const long info = peak(std::string("info ") + file);
        EXPECT_LT(info - start, 16 * 1024) << file << ": start " << start << " kB, info " << info << " kB";
    }
}

TEST_F(PeltoCli, StillImagesLoadNeitherTheMovieNorTheWindowLibraries) {
    // FFmpeg's demuxers and codecs (with the hundred-odd libraries they
    // bring) and SDL are loaded when a movie or a window needs them; the
    // system loader's own trace says which libraries a run opened.
    make(kConvert + " -size 64x48 gradient:orange-navy photo.jpg");
    make("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25 -frames:v 5 -pix_fmt yuv420p clip.mp4");
    auto loaded = [&](const std::string& arguments) {
        EXPECT_EQ(tools.run("(LD_DEBUG=files " + kPelto + " " + arguments + " >out.txt 2>err.txt)"), 0)
            << arguments << "\n" << text("err.txt").substr(0, 2000);
        std::string names;
        for (const char* library : {"libavformat", "libavcodec", "libswresample", "libSDL2"})
            if (text("err.txt").find(std::string("file=") + library) != std::string::npos)
                names += std::string(names.empty() ? "" : " ") + library;
        return names;
    };
    EXPECT_EQ(loaded("info photo.jpg"), "");
    EXPECT_EQ(loaded("convert photo.jpg photo.png --size 32x24"), "");
    // (libswresample may come in as one of libavcodec's own dependencies.)
    EXPECT_EQ(loaded("info clip.mp4").substr(0, 22), "libavformat libavcodec");
    EXPECT_NE(text("out.txt").find("64 x 48"), std::string::npos) << text("out.txt");
    EXPECT_EQ(loaded("frame clip.mp4 f3.png --index 3").find("libSDL2"), std::string::npos);
    EXPECT_EQ(tools.run("pngcheck f3.png"), 0) << tools.log();
}

TEST_F(PeltoCli, DamagedImagesFailOnOneLineOrConvertWithAWarning) {
    make(kConvert + " -size 200x150 -seed 5 plasma:fractal whole.jpg && " + kConvert + " whole.jpg whole.png && " +
         kConvert + " whole.jpg whole.tif");
    for (const char* name : {"jpg", "png", "tif"})
        make(std::string("(head -c $(($(stat -c %s whole.") + name + ") / 2)) whole." + name + " > cut." + name + ")");

    // A cut JPEG still has its rows up to the cut: the picture is converted
    // (rest grey) and the user told so on one line naming the file.
    Outcome o = pelto("convert cut.jpg cut-jpg.png");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "pelto: warning: reading image `" + tools.path("cut.jpg") + "': Premature end of JPEG file\n");
    EXPECT_EQ(tools.run("pngcheck cut-jpg.png"), 0) << tools.log();
    o = pelto("convert --verbose cut.jpg cut-jpg.png");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("Warning"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(tools.path("cut.jpg")), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("Premature end of JPEG file"), std::string::npos) << o.err;
    EXPECT_EQ(tools.run("pngcheck cut-jpg.png"), 0) << tools.log();

    // A cut PNG or TIFF is an error: one line naming the file and a reason,
    // and no output file.
    for (const char* name : {"cut.png", "cut.tif"}) {
        SCOPED_TRACE(name);
        o = pelto(std::string("convert ") + name + " out.png");
        EXPECT_EQ(o.status, 1);
        const std::string start = "pelto: unable to read image `" + tools.path(name) + "': ";
        const std::string end = " (code 6012)\n";
        EXPECT_EQ(o.err.rfind(start, 0), 0u) << o.err;
        ASSERT_GT(o.err.size(), start.size() + end.size() + 10) << o.err;
        EXPECT_EQ(o.err.substr(o.err.size() - end.size()), end) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        struct stat st {};
        EXPECT_NE(stat(tools.path("out.png").c_str(), &st), 0);
    }
}

// Headers that declare far more picture than the file holds (a byte patched
// in the size fields of a small file): refused on one line that names the
// file and says so, before the declared picture is allocated. A real picture
// that compresses to almost nothing still converts.
TEST_F(PeltoCli, PicturesLargerThanTheirFilesAreRefused) {
    make(kConvert + " -size 64x48 -seed 3 plasma:fractal small.jpg && " + kConvert + " small.jpg small.png && " +
         kConvert + " small.jpg small.webp");
    // SOF0 height and width, IHDR width and height, the VP8 frame's size.
    const std::string patch =
        "import struct,sys\n"
        "def put(src, dst, at, fmt, *v):\n"
        "  b = bytearray(open(src,'rb').read()); at = at(b); b[at:at+struct.calcsize(fmt)] = struct.pack(fmt, *v)\n"
        "  open(dst,'wb').write(b)\n"
        "sof = lambda b: b.index(b'\\xff\\xc0') + 5\n"
        "put('small.jpg', 'j16000.jpg', sof, '>HH', 16000, 16000)\n"
        "put('small.jpg', 'j30000.jpg', sof, '>HH', 30000, 30000)\n"
        "put('small.png', 'p65535.png', lambda b: 16, '>II', 65535, 65535)\n"
        "import zlib\n"
        "b = bytearray(open('p65535.png','rb').read()); b[29:33] = struct.pack('>I', zlib.crc32(bytes(b[12:29])))\n"
        "open('p65535.png','wb').write(b)\n"
        "put('small.webp', 'w16383.webp', lambda b: b.index(b'\\x9d\\x01\\x2a') + 3, '<HH', 16383, 16383)\n"
        "put('small.png', 'crc.png', lambda b: 16, '>I', 65)\n";
    tools.write("patch.py", std::vector<uint8_t>(patch.begin(), patch.end()));
    make("python3 patch.py");

    const struct {
        const char* file;
        const char* command;  // {} stands for the file
        const char* reason;   // part of the one line
    } cases[] = {
        {"j16000.jpg", "convert {} out.png", "16000x16000 picture its header declares"},
        {"j30000.jpg", "convert {} out.png", "30000x30000 picture its header declares"},
        {"j30000.jpg", "convert {} out.jpg --quality 80", "30000x30000 picture its header declares"},
        {"p65535.png", "convert {} out.png", "declares 65535x65535 pixels, more than its"},
        {"p65535.png", "info {}", "declares 65535x65535 pixels, more than its"},
        {"w16383.webp", "convert {} out.png", "w16383.webp"},
        // Not too large, just damaged: libpng's reason where ImageMagick has none.
        {"crc.png", "info {}", "IHDR: CRC error"},
    };
    for (const auto& c : cases) {
        std::string command = c.command;
        command.replace(command.find("{}"), 2, c.file);
        SCOPED_TRACE(command);
        Outcome o = pelto(command);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_EQ(o.err.rfind("pelto: unable to read image `" + tools.path(c.file) + "': ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.reason), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_EQ(o.err.find("avpicture_alloc"), std::string::npos) << o.err;
    }

    // 16 megapixels of one colour in a few kilobytes, as JPEG and PNG: both
    // convert to that colour, as ffmpeg decodes them.
    make("ffmpeg -nostdin -v error -f lavfi -i color=c=0x3366AA:s=4000x4000 -frames:v 1 flat.jpg && "
         "ffmpeg -nostdin -v error -f lavfi -i color=c=0x3366AA:s=4000x4000 -frames:v 1 flat.png");
    for (const char* name : {"flat.jpg", "flat.png"}) {
        SCOPED_TRACE(name);
        Outcome o = pelto(std::string("convert ") + name + " flat-out.png");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        make(std::string("ffmpeg -nostdin -v error -i ") + name +
             " -vf crop=2:2:2000:2000 -f rawvideo -pix_fmt rgb24 -y a.rgb && ffmpeg -nostdin -v error -i flat-out.png "
             "-vf crop=2:2:2000:2000 -f rawvideo -pix_fmt rgb24 -y b.rgb");
        // JPEG decoders may round a level apart.
        const std::vector<uint8_t> a = tools.read("a.rgb"), b = tools.read("b.rgb");
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 2) << "byte " << i;
    }
}

// A name is taken byte for byte: blanks around it and backslashes are part
// of it, and a name that is not UTF-8 names its file (and is shown with
// escapes when it does not).
TEST_F(PeltoCli, FileNamesAreTakenByteForByte) {
    // (ImageMagick is told the format: it would read "png " as the extension.)
    make(kConvert + " -size 8x6 xc:red 'PNG:t.png ' && " + kConvert + " -size 5x4 xc:blue t.png && " + kConvert +
         " -size 7x3 xc:green 'PNG: t.png' && " + kConvert + " -size 9x2 xc:white \"PNG:$(printf 'x\\377.png')\" && mkdir out");
    const struct {
        const char* name;  // as the shell gets it
        const char* size;
    } named[] = {{"'t.png '", "8 x 6"}, {"' t.png'", "7 x 3"}, {"t.png", "5 x 4"}, {"\"$(printf 'x\\377.png')\"", "9 x 2"}};
    for (const auto& n : named) {
        Outcome o = pelto(std::string("info ") + n.name);
        EXPECT_EQ(o.status, 0) << n.name << ": " << o.err;
        EXPECT_NE(o.out.find(std::string("frame 0:     ") + n.size), std::string::npos) << n.name << ": " << o.out;
    }

    // JSON text is UTF-8: a stray byte comes as a lone surrogate, which
    // Python turns back into the name's bytes.
    Outcome j = pelto("info --json \"$(printf 'x\\377.png')\"");
    ASSERT_EQ(j.status, 0) << j.err;
    tools.write("name.json", std::vector<uint8_t>(j.out.begin(), j.out.end()));
    EXPECT_EQ(jsonFields("name.json", "__import__('os').fsencode(o['path'])"), "b'x\\xff.png'\n");

    // Written where the name says, not into the directory "out".
    Outcome o = pelto("convert 't.png ' 'out\\put.png'");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tools.run("pngcheck 'out\\put.png' && test ! -e out/put.png"), 0) << tools.log();
    o = pelto("convert \"$(printf 'x\\377.png')\" \"$(printf 'y\\376 .png')\"");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(tools.run("pngcheck \"$(printf 'y\\376 .png')\""), 0) << tools.log();

    // A missing name that is not UTF-8: named with escapes, no internal text.
    o = pelto("info \"$(printf 'gone\\375.png')\"");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "pelto: unable to open image `" + tools.path("gone") + "\\xFD.png': No such file or directory (code 2)\n");
}

TEST_F(PeltoCli, DemoWritesAndReadsBackTheThreeFormats) {
    Outcome o = pelto("demo " + tools.path("demo"));
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* name : {"pelto-demo.jpg", "pelto-demo.png", "pelto-demo.webp"})
        EXPECT_NE(o.out.find(tools.path("demo") + "/" + name), std::string::npos) << o.out;
    // The PNG keeps the picture exactly.
    EXPECT_NE(o.out.find("opaque colours: mean difference 0.00, largest 0; alpha from 128 to 255"), std::string::npos)
        << o.out;
    EXPECT_EQ(tools.run("(pngcheck demo/pelto-demo.png && webpinfo demo/pelto-demo.webp && djpeg demo/pelto-demo.jpg "
                        ">/dev/null)"),
              0)
        << tools.log();
}

}  // namespace
