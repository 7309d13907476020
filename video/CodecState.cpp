/*
 * Fills the result only after both ICM_GETSTATE calls succeed, so a failure at either one leaves
 * bytes null and size 0.
 */
#include "video/CodecState.h"

CodecState readCodecState(HIC hic) {
    CodecState state;
    if (!hic) return state;
    const LRESULT size = ICSendMessage(hic, ICM_GETSTATE, 0, 0);
    if (size <= 0) return state;
    // Zeroed, so bytes the codec leaves unwritten read as 0.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(size)]());
    const LRESULT fetched = ICSendMessage(hic, ICM_GETSTATE, reinterpret_cast<DWORD_PTR>(bytes.get()),
                                          static_cast<DWORD_PTR>(size));
    if (fetched < 0) return state;
    state.bytes = std::move(bytes);
    state.size = static_cast<int32_t>(size);
    state.fetched = fetched;
    return state;
}
