#include "avi/AVIOutput.h"

AVIOutputBase::~AVIOutputBase() {
    audioStream.reset();
    videoStream.reset();
}

void AVIOutputStream::setFormat(const void*, int32_t) {}
int AVIVideoOutputStream::write(uint32_t, const void*, uint32_t, int) { return 1; }
int AVIVideoOutputStream::completeHeader() { return 1; }
int AVIAudioOutputStream::write(uint32_t, const void*, uint32_t, int) { return 1; }
int AVIAudioOutputStream::completeHeader() { return 1; }
