// Resource numbers of the tray program: menus, dialogs and their controls.
#pragma once

#define IDM_TRAY 102
#define IDM_DEBUG 103

#define IDD_DEBUG 101
#define IDD_SETTINGS 110
#define IDD_DETAIL 111

#define IDM_SETTINGS 40001
#define IDM_EXIT 40002
#define IDM_DEBUG_EXIT 40004
#define IDM_DEBUG_SAVE 40005
