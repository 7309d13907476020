// The driver side of the Audio Compression Manager: the messages an ACM driver
// receives in its DriverProc and the records that come with them, laid out as
// the Win32 driver documentation gives them. The toolchain ships only the
// application side (msacm.h), so the driver side is written out here.
#pragma once

#include <windows.h>
#include <mmreg.h>
#include <msacm.h>

#include <cstddef>
#include <cstdint>

namespace acmdrv {

// Messages: ACMDM_BASE is DRV_USER + 0x2000.
constexpr UINT kBase = DRV_USER + 0x2000;
constexpr UINT kDriverNotify = kBase + 1;
constexpr UINT kDriverDetails = kBase + 10;
constexpr UINT kHardwareWaveCapsInput = kBase + 20;
constexpr UINT kHardwareWaveCapsOutput = kBase + 21;
constexpr UINT kFormatTagDetails = kBase + 25;
constexpr UINT kFormatDetails = kBase + 26;
constexpr UINT kFormatSuggest = kBase + 27;
constexpr UINT kFilterTagDetails = kBase + 50;
constexpr UINT kFilterDetails = kBase + 51;
constexpr UINT kStreamOpen = kBase + 76;
constexpr UINT kStreamClose = kBase + 77;
constexpr UINT kStreamSize = kBase + 78;
constexpr UINT kStreamConvert = kBase + 79;
constexpr UINT kStreamReset = kBase + 80;
constexpr UINT kStreamPrepare = kBase + 81;
constexpr UINT kStreamUnprepare = kBase + 82;
constexpr UINT kStreamUpdate = kBase + 83;
// The driver's private range; acmDriverMessage passes these through.
constexpr UINT kUser = DRV_USER;

// What the ACM hands DRV_OPEN in lParam2 when it opens the driver.
struct OpenDesc {
    DWORD cbStruct;
    FOURCC fccType;
    FOURCC fccComp;
    DWORD dwVersion;
    DWORD dwFlags;
    DWORD dwError;
    LPCWSTR pszSectionName;
    LPCWSTR pszAliasName;
    DWORD dnDevNode;
};

// One open conversion stream, as the ACM describes it to the driver.
struct StreamInstance {
    DWORD cbStruct;
    LPWAVEFORMATEX pwfxSrc;
    LPWAVEFORMATEX pwfxDst;
    LPWAVEFILTER pwfltr;
    DWORD_PTR dwCallback;
    DWORD_PTR dwInstance;
    DWORD fdwOpen;
    DWORD fdwDriver;
    DWORD_PTR dwDriver;  // the driver's own per-stream data
    HACMSTREAM has;
};

// The driver's view of an ACMSTREAMHEADER: the same leading fields, then the
// ACM's own bookkeeping.
struct StreamHeader {
    DWORD cbStruct;
    DWORD fdwStatus;
    DWORD_PTR dwUser;
    LPBYTE pbSrc;
    DWORD cbSrcLength;
    DWORD cbSrcLengthUsed;
    DWORD_PTR dwSrcUser;
    LPBYTE pbDst;
    DWORD cbDstLength;
    DWORD cbDstLengthUsed;
    DWORD_PTR dwDstUser;
    DWORD fdwConvert;
    StreamHeader* padshNext;
    DWORD fdwDriver;
    DWORD_PTR dwDriver;
    DWORD fdwPrepared;
    DWORD_PTR dwPrepared;
    LPBYTE pbPreparedSrc;
    DWORD cbPreparedSrcLength;
    LPBYTE pbPreparedDst;
    DWORD cbPreparedDstLength;
};

struct StreamSize {
    DWORD cbStruct;
    DWORD fdwSize;
    DWORD cbSrcLength;
    DWORD cbDstLength;
};

struct FormatSuggest {
    DWORD cbStruct;
    DWORD fdwSuggest;
    LPWAVEFORMATEX pwfxSrc;
    DWORD cbwfxSrc;
    LPWAVEFORMATEX pwfxDst;
    DWORD cbwfxDst;
};

static_assert(sizeof(OpenDesc) == 36, "ACMDRVOPENDESC is 36 bytes");
static_assert(sizeof(StreamInstance) == 40, "ACMDRVSTREAMINSTANCE is 40 bytes");
static_assert(sizeof(StreamHeader) == 84, "ACMDRVSTREAMHEADER is 84 bytes, as ACMSTREAMHEADER");
static_assert(offsetof(StreamHeader, cbDstLengthUsed) == offsetof(ACMSTREAMHEADER, cbDstLengthUsed),
              "the leading fields are the application's header");
static_assert(sizeof(StreamSize) == 16, "ACMDRVSTREAMSIZE is 16 bytes");
static_assert(sizeof(FormatSuggest) == 24, "ACMDRVFORMATSUGGEST is 24 bytes");

} // namespace acmdrv
