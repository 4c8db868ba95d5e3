// The relay core's texts (Shift-JIS once compiled): log lines and the
// listener's message boxes.
#pragma once

inline constexpr char kLogServerStarted[] = "サーバー起動\r\n";
inline constexpr char kLogServerStopped[] = "サーバー終了\r\n";
inline constexpr char kLogListenerCloseFailed[] = "Error:ソケットを破棄できませんでした。\r\n";
inline constexpr char kLogClientConnected[] = "クライアント接続(%s)\r\n";
inline constexpr char kLogClientClosed[] = "クライアント終了(%s)\r\n";
inline constexpr char kLogClientCloseFailed[] = "Error:クライアントソケットを破棄できませんでした。\r\n";
inline constexpr char kLogAcceptFailed[] = "Error:受け入れ失敗。\r\n";
inline constexpr char kLogAcceptSelectFailed[] = "Error:受け入れソケットの非同期設定に失敗。\r\n";
inline constexpr char kLogReceiveFailed[] = "Error:受信失敗。\r\n";
inline constexpr char kLogSendFailed[] = "Error:送信失敗。\r\n";

inline constexpr char kBoxSocketFailed[] = "ソケット生成に失敗しました。";
inline constexpr char kBoxBindFailed[] = "ローカルアドレスとソケット関連付けに失敗。";
inline constexpr char kBoxListenFailed[] = "ソケットを受動待機モードに設定できませんでした。";
inline constexpr char kBoxSelectFailed[] = "ソケットの非同期設定に失敗しました。";
// A client limit above what the table allows (our own limit, worded like the
// listener's boxes).
inline constexpr char kBoxClientLimitTooLarge[] = "最大接続人数が多すぎます。";

// The separator that follows every message in the debug copy.
inline constexpr char kDebugSeparator[] = "\r\n---- ---- ----\r\n";
