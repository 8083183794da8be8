/* The peer of the frame-exact random access benchmark: fetches frames by
 * number with FFMS2 (index the whole file, then seek and decode through its
 * own frame table) and writes each one as raw RGBA, the same output as
 * `pelto frame FILE OUT%d.rgba --index ...`.
 *
 * Not part of the normal build (the build does not need FFMS2); the movie
 * seek script compiles it with pkg-config:
 *   gcc -O2 -o ffms2-peer bench/ffms2-peer.c $(pkg-config --cflags --libs ffms2)
 *
 * Usage: ffms2-peer FILE OUT%d.rgba N[,N...]
 * Frames are fetched in ascending order, the easiest order for any seeker,
 * and written under their own numbers. On stderr: the frame count and the
 * seconds spent indexing and fetching. Exit status 1 on any failure. */
#include <ffms.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char errorText[1024];

static void initError(FFMS_ErrorInfo *info) {
    errorText[0] = 0;
    info->Buffer = errorText;
    info->BufferSize = sizeof errorText;
    info->ErrorType = FFMS_ERROR_SUCCESS;
    info->SubType = FFMS_ERROR_SUCCESS;
}

static double seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int ascending(const void *a, const void *b) {
    int x = *(const int *)a, y = *(const int *)b;
    return (x > y) - (x < y);
}

/* OUT with its first "%d" replaced by n. */
static void outputName(char *name, size_t size, const char *pattern, int n) {
    const char *mark = strstr(pattern, "%d");
    if (!mark) {
        snprintf(name, size, "%s", pattern);
        return;
    }
    snprintf(name, size, "%.*s%d%s", (int)(mark - pattern), pattern, n, mark + 2);
}

static int writeFrame(const FFMS_Frame *frame, int width, int height, const char *path) {
    FILE *out = fopen(path, "wb");
    if (!out) {
        perror(path);
        return 0;
    }
    int ok = 1;
    for (int y = 0; y < height && ok; ++y)
        ok = fwrite(frame->Data[0] + (size_t)y * frame->Linesize[0], 4, width, out) == (size_t)width;
    if (fclose(out) != 0) ok = 0;
    if (!ok) fprintf(stderr, "ffms2-peer: writing %s failed\n", path);
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: ffms2-peer FILE OUT%%d.rgba N[,N...]\n");
        return 2;
    }
    const char *file = argv[1], *pattern = argv[2];

    int wanted[4096], count = 0;
    for (char *at = argv[3]; *at && count < 4096;) {
        char *end;
        long n = strtol(at, &end, 10);
        if (end == at || n < 0) {
            fprintf(stderr, "ffms2-peer: bad frame list %s\n", argv[3]);
            return 2;
        }
        wanted[count++] = (int)n;
        at = *end == ',' ? end + 1 : end;
    }
    qsort(wanted, count, sizeof wanted[0], ascending);

    FFMS_Init(0, 0);
    FFMS_SetLogLevel(FFMS_LOG_QUIET);
    FFMS_ErrorInfo error;
    int status = 1;
    FFMS_Index *index = NULL;
    FFMS_VideoSource *video = NULL;

    const double start = seconds();
    initError(&error);
    FFMS_Indexer *indexer = FFMS_CreateIndexer(file, &error);
    if (!indexer) goto failed;
    /* Takes the indexer in every case. */
    index = FFMS_DoIndexing2(indexer, FFMS_IEH_ABORT, &error);
    if (!index) goto failed;
    int track = FFMS_GetFirstIndexedTrackOfType(index, FFMS_TYPE_VIDEO, &error);
    if (track < 0) goto failed;
    const double indexed = seconds();

    video = FFMS_CreateVideoSource(file, track, index, 2, FFMS_SEEK_NORMAL, &error);
    if (!video) goto failed;
    const FFMS_VideoProperties *props = FFMS_GetVideoProperties(video);
    const FFMS_Frame *first = FFMS_GetFrame(video, 0, &error);
    if (!first) goto failed;
    const int width = first->EncodedWidth, height = first->EncodedHeight;
    const int formats[2] = {FFMS_GetPixFmt("rgba"), -1};
    if (FFMS_SetOutputFormatV2(video, formats, width, height, FFMS_RESIZER_BICUBIC, &error)) goto failed;

    for (int i = 0; i < count; ++i) {
        if (wanted[i] >= props->NumFrames) {
            fprintf(stderr, "ffms2-peer: frame %d is past the last (%d frames)\n", wanted[i], props->NumFrames);
            goto done;
        }
        const FFMS_Frame *frame = FFMS_GetFrame(video, wanted[i], &error);
        if (!frame) goto failed;
        char name[4096];
        outputName(name, sizeof name, pattern, wanted[i]);
        if (!writeFrame(frame, width, height, name)) goto done;
    }
    fprintf(stderr, "ffms2-peer: %d frames, indexing %.3f s, fetching %d frames %.3f s\n", props->NumFrames,
            indexed - start, count, seconds() - indexed);
    status = 0;
    goto done;

failed:
    fprintf(stderr, "ffms2-peer: %s (error %d/%d)\n", errorText, error.ErrorType, error.SubType);
done:
    if (video) FFMS_DestroyVideoSource(video);
    if (index) FFMS_DestroyIndex(index);
    FFMS_Deinit();
    return status;
}
