# The texts of the release zip, made at build time from their sources:
#   docs/players-ja.md -> readme.txt   (the player's guide)
#   CHANGELOG.md       -> CHANGES.txt  (its Japanese lists, titled 更新履歴,
#                                       without the items of the Linux daemon)
#   LICENSE            -> LICENSE.txt
#   cmake -DKESTRO_SOURCE_DIR=... -DKESTRO_OUTPUT_DIR=... -DKESTRO_PROJECT_URL=...
#         -P player_texts.cmake
# The guide names the project's address, a build setting, as
# @KESTRO_PROJECT_URL@.
#
# Notepad reads UTF-8 correctly whatever the system's code page when the file
# starts with a byte order mark, and Notepad before Windows 10 shows LF-only
# text as one line; the sources keep plain UTF-8 with LF.
#
# The guide is written as Markdown that reads as plain text; what would not
# (comments, code fences, pictures, links, code marks, list dashes) is taken
# out or turned into its plain form here, line by line.
cmake_minimum_required(VERSION 3.21)
foreach(variable KESTRO_SOURCE_DIR KESTRO_OUTPUT_DIR KESTRO_PROJECT_URL)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

string(ASCII 239 187 191 byte_order_mark)

# Calls `handler` for each line of the variable `text_variable` (without its
# line end), in order. The lines are never put in a CMake list: semicolons
# and brackets stay as they are. A macro, so that the handlers' results land
# in the caller's scope; it takes the variable's name, as a macro's arguments
# would be read again as code.
macro(kestro_for_each_line text_variable handler)
  set(_rest "${${text_variable}}")
  string(REPLACE "\r\n" "\n" _rest "${_rest}")
  if(NOT _rest MATCHES "\n$")
    string(APPEND _rest "\n")
  endif()
  while(NOT _rest STREQUAL "")
    string(FIND "${_rest}" "\n" _end)
    string(SUBSTRING "${_rest}" 0 ${_end} _line)
    math(EXPR _next "${_end} + 1")
    string(SUBSTRING "${_rest}" ${_next} -1 _rest)
    cmake_language(CALL ${handler} "${_line}")
  endwhile()
endmacro()

# Inline Markdown to plain text: a link keeps its words, code marks and
# strong marks go, a list dash becomes the Japanese list mark.
function(kestro_plain_line line out)
  string(REGEX REPLACE "\\[([^]]*)\\]\\([^)]*\\)" "\\1" line "${line}")
  string(REPLACE "`" "" line "${line}")
  string(REPLACE "**" "" line "${line}")
  string(REGEX REPLACE "^( *)- " "\\1・" line "${line}")
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

function(kestro_write_release_text name text)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE "${KESTRO_OUTPUT_DIR}/${name}.new" "${byte_order_mark}${text}")
  # Rewritten only when changed, so the package is not remade for nothing.
  file(COPY_FILE "${KESTRO_OUTPUT_DIR}/${name}.new" "${KESTRO_OUTPUT_DIR}/${name}" ONLY_IF_DIFFERENT)
  file(REMOVE "${KESTRO_OUTPUT_DIR}/${name}.new")
endfunction()

# The guide.
set(guide "")
set(in_comment FALSE)
set(in_fence FALSE)
set(after_dropped FALSE)
function(kestro_guide_line line)
  set(keep TRUE)
  if(in_comment)
    if(line MATCHES "-->")
      set(in_comment FALSE PARENT_SCOPE)
      set(after_dropped TRUE PARENT_SCOPE)
    endif()
    return()
  elseif(line MATCHES "^```")
    set(keep FALSE)
    if(in_fence)
      set(in_fence FALSE PARENT_SCOPE)
    else()
      set(in_fence TRUE PARENT_SCOPE)
    endif()
  elseif(in_fence)
  elseif(line MATCHES "^<!--")
    # Notes for those who edit the guide. Like a picture, a comment takes the
    # blank line after it along.
    if(line MATCHES "-->")
      set(after_dropped TRUE PARENT_SCOPE)
    else()
      set(in_comment TRUE PARENT_SCOPE)
    endif()
    return()
  elseif(line MATCHES "^!\\[.*\\]\\(.*\\)$")
    # The picture itself is in the zip; the text beside it names its file.
    set(after_dropped TRUE PARENT_SCOPE)
    return()
  elseif(after_dropped AND line STREQUAL "")
    set(keep FALSE)
  else()
    kestro_plain_line("${line}" line)
  endif()
  set(after_dropped FALSE PARENT_SCOPE)
  if(keep)
    set(guide "${guide}${line}\n" PARENT_SCOPE)
  endif()
endfunction()
file(READ "${KESTRO_SOURCE_DIR}/docs/players-ja.md" source)
kestro_for_each_line(source kestro_guide_line)
if(in_comment OR in_fence)
  message(FATAL_ERROR "docs/players-ja.md: a comment or a code fence is not closed")
endif()
string(REPLACE "@KESTRO_PROJECT_URL@" "${KESTRO_PROJECT_URL}" guide "${guide}")
kestro_write_release_text(readme.txt "${guide}")

# The changelog: every version's Japanese list, newest first, as the
# changelog holds them. An item that begins "Linux:" is met only by a host
# of the Linux daemon, never by a player of the zip: it is left out, with
# the lines that carry it on.
set(changes "更新履歴\n========\n")
set(language "")
set(in_comment FALSE)
set(host_item FALSE)
function(kestro_changelog_line line)
  if(in_comment)
    if(line MATCHES "-->")
      set(in_comment FALSE PARENT_SCOPE)
    endif()
  elseif(line MATCHES "^<!--")
    if(NOT line MATCHES "-->")
      set(in_comment TRUE PARENT_SCOPE)
    endif()
  elseif(line MATCHES "^## (.+)$")
    set(heading "${CMAKE_MATCH_1}")
    string(LENGTH "${heading}" width)
    string(REPEAT "-" ${width} rule)
    set(changes "${changes}\n\n${heading}\n${rule}\n" PARENT_SCOPE)
    set(language "" PARENT_SCOPE)
  elseif(line MATCHES "^### (.+)$")
    set(language "${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(language STREQUAL "日本語" AND line MATCHES "^(- |  )")
    if(line MATCHES "^- ")
      if(line MATCHES "^- Linux:")
        set(host_item TRUE)
      else()
        set(host_item FALSE)
      endif()
      set(host_item ${host_item} PARENT_SCOPE)
    endif()
    if(NOT host_item)
      kestro_plain_line("${line}" line)
      set(changes "${changes}${line}\n" PARENT_SCOPE)
    endif()
  endif()
endfunction()
file(READ "${KESTRO_SOURCE_DIR}/CHANGELOG.md" source)
kestro_for_each_line(source kestro_changelog_line)
kestro_write_release_text(CHANGES.txt "${changes}")

file(READ "${KESTRO_SOURCE_DIR}/LICENSE" source)
string(REPLACE "\r\n" "\n" source "${source}")
kestro_write_release_text(LICENSE.txt "${source}")
