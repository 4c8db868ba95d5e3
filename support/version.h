// The program's version, written once. The texts that show it (the window
// title, the log's start and end lines, the tray tips, the RO-GPS source
// field) are built from KESTRO_VERSION_TEXT by literal concatenation, and the
// Windows version resource and the packages take the numbers.
#pragma once

#define KESTRO_VERSION_TEXT "0.5β"
#define KESTRO_VERSION_MAJOR 0
#define KESTRO_VERSION_MINOR 5
#define KESTRO_VERSION_PATCH 0
