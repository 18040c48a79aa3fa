# SPDX-License-Identifier: MIT
# cmake -DTSRAS=... -DVERSION=... -DOUTPUT=... -P man_page.cmake
#
# Writes tsras(1) from the tool's own help texts (tsras --help and
# tsras help COMMAND), so that the page and --help cannot drift apart.
# In each text: a short line of its own ending in ':' is a subsection; lines
# indented by spaces (option tables, examples, lists) are kept as they are;
# other lines are running text.
cmake_minimum_required(VERSION 3.25)
set(commands info check convert)

function(help_text out)
  execute_process(COMMAND ${TSRAS} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${TSRAS} ${ARGN} failed (${status}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# roff's special characters: the backslash, a '-' that must stay a hyphen
# (options copy and paste), a control character at the start of a line.
function(escape out line)
  string(REPLACE "\\" "\\e" line "${line}")
  string(REPLACE "-" "\\-" line "${line}")
  if(line MATCHES "^[.']")
    set(line "\\&${line}")
  endif()
  set(${out} "${line}" PARENT_SCOPE)
endfunction()

# The text after its "Usage:" lines, as man sections; the usage lines go to
# `usage_out`.
function(convert_body text usage_out body_out)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(usage "")
  set(body "")
  set(state usage)  # usage, text, block, or gap (after a blank line)
  foreach(line IN LISTS lines)
    if(state STREQUAL "usage")
      if(line MATCHES "^Usage: (.*)$")
        escape(e "${CMAKE_MATCH_1}")
        string(APPEND usage "${e}\n")
        continue()
      elseif(line MATCHES "^       +(tsras.*)$")
        escape(e "${CMAKE_MATCH_1}")
        string(APPEND usage "${e}\n")
        continue()
      endif()
      set(state gap)
    endif()
    if(line STREQUAL "")
      if(state STREQUAL "block")
        string(APPEND body ".fi\n")
      endif()
      set(state gap)
      continue()
    endif()
    escape(e "${line}")
    string(LENGTH "${line}" length)
    if(line MATCHES "^[A-Z][A-Za-z ]*:$" AND length LESS 32)
      if(state STREQUAL "block")
        string(APPEND body ".fi\n")
      endif()
      string(REGEX REPLACE ":$" "" e "${e}")
      string(APPEND body ".SS \"${e}\"\n")
      set(state heading)
    elseif(line MATCHES "^ ")
      if(NOT state STREQUAL "block")
        if(state STREQUAL "text" OR state STREQUAL "gap")
          string(APPEND body ".PP\n")
        endif()
        string(APPEND body ".nf\n")
        set(state block)
      endif()
      string(APPEND body "${e}\n")
    else()
      if(state STREQUAL "block")
        string(APPEND body ".fi\n.PP\n")
      elseif(state STREQUAL "gap")
        string(APPEND body ".PP\n")
      endif()
      string(APPEND body "${e}\n")
      set(state text)
    endif()
  endforeach()
  if(state STREQUAL "block")
    string(APPEND body ".fi\n")
  endif()
  set(${usage_out} "${usage}" PARENT_SCOPE)
  set(${body_out} "${body}" PARENT_SCOPE)
endfunction()

help_text(main --help)
convert_body("${main}" synopsis description)
set(sections "")
foreach(command IN LISTS commands)
  help_text(text help ${command})
  convert_body("${text}" usage body)
  string(TOUPPER "${command}" name)
  string(APPEND synopsis "${usage}")
  string(APPEND sections ".SH \"TSRAS ${name}\"\n.nf\n${usage}.fi\n${body}")
endforeach()

file(WRITE ${OUTPUT}.new
  ".\\\" Made from the help texts of tsras ${VERSION} by man_page.cmake; edit those, not this.\n"
  ".TH TSRAS 1 \"\" \"tsras ${VERSION}\" \"User Commands\"\n"
  ".SH NAME\n"
  "tsras \\- inspect, check and convert Sun Raster images\n"
  ".SH SYNOPSIS\n.nf\n${synopsis}.fi\n"
  ".SH DESCRIPTION\n${description}"
  "${sections}"
  ".SH \"SEE ALSO\"\n"
  ".BR rasttopnm (1),\n.BR pnmtorast (1),\n.BR pngcheck (1)\n")
file(RENAME ${OUTPUT}.new ${OUTPUT})
