// mpng_decode WIDTH HEIGHT IN.png OUT.bgr [IN.png OUT.bgr ...]: decodes PNG
// images through the installed MPNG codec (ICDecompress) and writes their
// pixels top row first, 3 bytes per pixel without row padding, for comparison
// with another reader. Exit status 1 when the codec refuses any of them.
#include <windows.h>
#include <vfw.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

int decodeOne(HIC hic, LONG width, LONG height, const char* inPath, const char* outPath) {
    std::FILE* f = std::fopen(inPath, "rb");
    if (!f) return 2;
    std::vector<unsigned char> png;
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) png.insert(png.end(), buffer, buffer + n);
    std::fclose(f);

    BITMAPINFOHEADER in = {};
    in.biSize = sizeof in;
    in.biWidth = width;
    in.biHeight = height;
    in.biPlanes = 1;
    in.biBitCount = 24;
    in.biCompression = mmioFOURCC('M', 'P', 'N', 'G');
    in.biSizeImage = static_cast<DWORD>(png.size());
    BITMAPINFOHEADER out = in;
    out.biCompression = BI_RGB;
    out.biSizeImage = 0;
    out.biHeight = -height;  // top-down, as the other reader writes it
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
    std::vector<unsigned char> dib(stride * static_cast<size_t>(height));
    DWORD r = ICDecompress(hic, 0, &in, png.data(), &out, dib.data());
    if (r != ICERR_OK) {
        std::fprintf(stderr, "%s: ICDecompress answered %ld\n", inPath, static_cast<long>(r));
        return 1;
    }
    std::FILE* o = std::fopen(outPath, "wb");
    if (!o) return 2;
    for (LONG y = 0; y < height; ++y) std::fwrite(&dib[static_cast<size_t>(y) * stride], 1, width * 3, o);
    return std::fclose(o) == 0 ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5 || (argc - 3) % 2) {
        std::fprintf(stderr, "usage: mpng_decode WIDTH HEIGHT IN.png OUT.bgr [IN.png OUT.bgr ...]\n");
        return 2;
    }
    const LONG width = std::atol(argv[1]), height = std::atol(argv[2]);
    HIC hic = ICOpen(ICTYPE_VIDEO, mmioFOURCC('M', 'P', 'N', 'G'), ICMODE_DECOMPRESS);
    if (!hic) {
        std::fprintf(stderr, "MPNG is not installed\n");
        return 2;
    }
    int status = 0;
    for (int i = 3; i + 1 < argc; i += 2) {
        int r = decodeOne(hic, width, height, argv[i], argv[i + 1]);
        if (r > status) status = r;
    }
    ICClose(hic);
    return status;
}
