// The shell's texts (Shift-JIS once compiled).
#pragma once

inline constexpr char kProgramTitle[] = "KESTRO 0.5β";
inline constexpr char kWindowClassName[] = "KESTRO";
inline constexpr char kLogProgramStarted[] = "KESTRO 0.5β起動\r\n";
inline constexpr char kLogProgramEnded[] = "KESTRO 0.5β終了\r\n\r\n";
inline constexpr char kLogSocketCleanupFailed[] = "Error:WSACleanupに失敗。\r\n";
inline constexpr char kBoxStartupFailed[] = "WSAStartup に失敗。";
inline constexpr char kBoxVersionMismatch[] = "WinSock ヴァージョン不適合。";
// Our own: a program path too long for the settings path.
inline constexpr char kBoxSettingsPathTooLong[] = "設定ファイルのパスが長すぎます。";

// Tray tips: stopped, and running with the port and the connected count.
inline constexpr char kTipStopped[] = "KESTRO 0.5β\r\n　停止中";
inline constexpr char kTipRunning[] = "KESTRO 0.5β\r\n稼働中(%d)%d名";

// The tray menu's commands.
constexpr int kCommandSettings = 40001;
constexpr int kCommandExit = 40002;
