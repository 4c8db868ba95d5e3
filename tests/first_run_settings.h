// What a first run writes into the settings file it creates, and what it
// leaves out: the settings unit's own save and the running program's file
// are held against the same list.
#pragma once

struct FirstRunKey {
  const char* section;
  const char* key;
  const char* value;
};

// In the order they are saved.
inline constexpr FirstRunKey kFirstRunKeys[] = {
    {"set", "port", "5963"},
    {"set", "maxsocket", "5"},
    {"detail", "mutualconect", "1"},
    {"detail", "rogps", "1"},
    {"detail", "ragpos", "1"},
    {"detail", "aconavi", "1"},
    {"detail", "MapToMapjpSession", ""},
    {"detail", "MapjpToMapSession", ""},
    {"detail", "MapToMapjpIni", ""},
    {"detail", "MapjpToMapIni", ""},
};

// Keys the relay reads but never writes, in either section.
inline constexpr const char* kKeysNeverWritten[] = {"rogpsCompulsiveConversion",
                                                    "ragposCompulsiveConversion",
                                                    "aconaviCompulsiveConversion",
                                                    "debug",
                                                    "log",
                                                    "allow",
                                                    "logmax"};
