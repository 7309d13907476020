// Resource identifiers of the codec's settings dialog (vcm_png.rc).
#pragma once

#define IDD_MPNG_SETTINGS 100
#define IDC_MPNG_LEVEL 1001
#define IDC_MPNG_STRATEGY 1002
#define IDC_MPNG_FILTER 1003
#define IDC_MPNG_THREADS 1004
