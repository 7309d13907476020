#include "avi/AVIOutputFile.h"

AVIOutputFile::AVIOutputFile() : headerImage(new uint8_t[kHeaderImageBytes]()) {}
AVIOutputFile::~AVIOutputFile() = default;
int AVIOutputFile::createStreams() { return 0; }
int AVIOutputFile::_init(const char*, int, int, int, int, int, int) { return 0; }
int AVIOutputFile::finalize() { return 1; }
void AVIOutputFile::writeChunk(uint32_t, uint32_t, const void*, uint32_t) {}
