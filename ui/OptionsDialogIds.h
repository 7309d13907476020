/* Resource and control ids of the options dialog, shared by the resource
   script and the code. Plain #defines: the resource compiler reads them. */
#ifndef FLOUT_UI_OPTIONSDIALOGIDS_H
#define FLOUT_UI_OPTIONSDIALOGIDS_H

#define IDD_OPTIONS              1000

#define IDC_VIDEO_LIST           1000
#define IDC_FOURCC_TEXT          1001
#define IDC_DRIVER_TEXT          1002
#define IDC_CONFIG_TEXT          1003
#define IDC_AUDIO_LIST           1004
#define IDC_FORMAT_LIST          1005
#define IDC_UNUSED_CHECK         1009
#define IDC_LAYOUTS_TEXT         1010
#define IDC_CONFIGURE_SECOND     1011
#define IDC_CONFIGURE            1012
#define IDC_CONFIGURE_FIRST      1013

/* The bitmap the sunken picture frame names; the module has no such bitmap,
   so the frame stays empty. */
#define IDB_OPTIONS_PICTURE      1003

#endif
