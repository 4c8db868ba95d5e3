// The shell's texts (Shift-JIS once compiled).
#pragma once

#include "support/version.h"

inline constexpr char kProgramTitle[] = "KESTRO " KESTRO_VERSION_TEXT;
inline constexpr char kWindowClassName[] = "KESTRO";
inline constexpr char kLogProgramStarted[] = "KESTRO " KESTRO_VERSION_TEXT "起動\r\n";
inline constexpr char kLogProgramEnded[] = "KESTRO " KESTRO_VERSION_TEXT "終了\r\n\r\n";
inline constexpr char kLogSocketCleanupFailed[] = "Error:WSACleanupに失敗。\r\n";
inline constexpr char kBoxStartupFailed[] = "WSAStartup に失敗。";
inline constexpr char kBoxVersionMismatch[] = "WinSock ヴァージョン不適合。";
// Our own: a program path too long for the settings path.
inline constexpr char kBoxSettingsPathTooLong[] = "設定ファイルのパスが長すぎます。";
// Our own: a client limit outside 0..kMaxClientLimit was brought into it; the
// number is the limit served (and saved) from now on. Without the line break
// it is also the console line.
inline constexpr char kNoteClientLimitBounded[] = "最大接続人数を%dにしました。";

// Our own, the Linux daemon's: the reload's lines in the log and on stderr,
// the close's when it leaves a file alone, and the start's box (a stderr
// line; the players' guide, which is about the tray program, has no box of
// it, hence no kBox name).
inline constexpr char kLogReloaded[] = "設定を読み直しました\r\n";
inline constexpr char kLogReloadRefused[] =
    "Error:設定を読み直せません(%s)。前の設定のまま続けます。\r\n";
inline constexpr char kLogPortKept[] =
    "Error:ポート%uで待ち受けられません。ポート%uのまま続けます。\r\n";
inline constexpr char kLogSaveSkipped[] =
    "Error:変更された設定ファイルを読み直せないので保存しません(%s)。\r\n";
inline constexpr char kDaemonBoxSettingsUnusable[] = "設定ファイルを使えません(%s)。";

// Tray tips: stopped, and running with the port and the connected count.
inline constexpr char kTipStopped[] = "KESTRO " KESTRO_VERSION_TEXT "\r\n　停止中";
inline constexpr char kTipRunning[] = "KESTRO " KESTRO_VERSION_TEXT "\r\n稼働中(%d)%d名";

// Settings dialog: the start/stop button in its two states.
inline constexpr char kButtonStartServer[] = "サーバー起動";
inline constexpr char kButtonStopServer[] = "サーバー停止";
// Our own: what the host address field says instead of an address when the
// computer's own name cannot be resolved, or resolves to no IPv4 address.
inline constexpr char kHostNotResolved[] = "名前解決できません";
inline constexpr char kHostNoAddress[] = "アドレスなし";
inline constexpr char kHostAddressFormat[] = "%u.%u.%u.%u";

// Detail settings dialog: the log modes, by their position in the list.
inline constexpr const char* kLogModeNames[3] = {
    "ログを取らない",
    "ログを取る",
    "ログを取る(毎回上書)",
};
// The file dialogs: description and pattern pairs, ended by an empty pair.
inline constexpr char kMapFileFilter[] = "全て(*.*)\0*.*\0設定ファイル(*.ini)\0*.ini\0";
inline constexpr char kOpenFileTitle[] = "ファイル名の取得";
inline constexpr char kSaveFileTitle[] = "ファイル作成";
inline constexpr char kMapFileExtension[] = "ini";

// Debug window: the line that stands before and after a saved text.
inline constexpr char kDebugSaveMark[] = "\t\r\n";
