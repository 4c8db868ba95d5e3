// The log lines the end-to-end tests expect, byte for byte as the programs
// write them, and one short RO-GPS record with the message that lists it.
#pragma once

#include <string>

inline constexpr char kStarted[] = "KESTRO 0.5β起動\r\n";
inline constexpr char kEnded[] = "KESTRO 0.5β終了\r\n\r\n";
inline constexpr char kServerStarted[] = "サーバー起動\r\n";
inline constexpr char kServerStopped[] = "サーバー終了\r\n";
inline constexpr char kConnected[] = "クライアント接続(127.0.0.1)\r\n";
inline constexpr char kClosed[] = "クライアント終了(127.0.0.1)\r\n";

inline const std::string kRecord =
    "\x01src\x01\"d1\"\x01Loki\x01\"Dee\"\x01\"map\"\x01" "1\x01" "2\x01" "3\x01" "4\x01\"xx/10/20\"\x01\"t\"";
inline const std::string kMessage = "RO-GPS/S04\x01" "1" + kRecord + "\x02";
