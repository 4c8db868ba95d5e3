// Resource numbers of the tray program: menus, dialogs and their controls.
#pragma once

// The program file's icon in Explorer; the windows and the tray icon keep the
// system's own icons.
#define IDI_PROGRAM 1

// Menus (IDR_); the commands they hold are IDM_.
#define IDR_TRAY_MENU 102
#define IDR_DEBUG_MENU 103

#define IDD_DEBUG 101
#define IDD_SETTINGS 110
#define IDD_DETAIL 111

#define IDM_SETTINGS 40001
#define IDM_EXIT 40002
// Starting with Windows: the program's entry in the current user's Run key.
#define IDM_START_WITH_WINDOWS 40003
#define IDM_DEBUG_EXIT 40004
#define IDM_DEBUG_SAVE 40005
// Puts the outside address and port on the clipboard; in the menu only while
// the router has mapped the port.
#define IDM_COPY_ADDRESS 40006

// Labels are never addressed.
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

// Debug window (101).
#define IDC_DEBUG_TEXT 1000

// Settings dialog (110).
#define IDC_HOST_ADDRESS 1001
#define IDC_PORT 1002
#define IDC_CLIENT_LIMIT 1003
#define IDC_START_STOP 1005
#define IDC_CLOSE 1018
// 1019 is also the detail dialog's first section field: both dialogs fix
// their numbers, and a control number only has to be unique in its dialog.
#define IDC_DETAIL_SETTINGS 1019
#define IDC_VERSION 1027
// The router switch (the setting upnp) and what the router gave.
#define IDC_UPNP 1028
#define IDC_EXTERNAL_ADDRESS 1029

// Detail settings dialog (111); OK and cancel are IDOK (1) and IDCANCEL (2).
#define IDC_MUTUAL_CONNECTION 1008
#define IDC_ROGPS 1009
#define IDC_RAGPOS 1010
#define IDC_ACONAVI 1011
#define IDC_MAP_TO_LOCAL_PATH 1013
#define IDC_MAP_TO_LOCAL_BROWSE 1014
#define IDC_LOCAL_TO_MAP_PATH 1015
#define IDC_LOCAL_TO_MAP_BROWSE 1016
// The same number as the settings dialog's detail button (see there).
#define IDC_MAP_TO_LOCAL_SECTION 1019
#define IDC_LOCAL_TO_MAP_SECTION 1020
#define IDC_INVERT_MAP_TABLE 1024
#define IDC_LOG_MODE 1026
