# zelvo_write_build_settings(OUT): writes the settings source from the
# ZELVO_<setting> variables in scope. Also a script, for agent variants built
# with other settings at build time:
#   cmake -DOUT=file.cpp -DZELVO_VERSION=... [-DPUBLIC_KEY_FILE=key.pub] -P write.cmake
# where PUBLIC_KEY_FILE gives ZELVO_UPDATE_PUBLIC_KEY from a minisign key file.
set(ZELVO_SETTINGS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/build_settings.cpp.in)

function(zelvo_write_build_settings out)
  # The values become C string literals: escape backslashes and quotes.
  foreach(setting VERSION BACKEND_URL API_KEY POLL_MINUTES UPDATE_PUBLIC_KEY SPEEDTEST_URL)
    string(REPLACE "\\" "\\\\" escaped "${ZELVO_${setting}}")
    string(REPLACE "\"" "\\\"" ZELVO_${setting}_LITERAL "${escaped}")
  endforeach()
  configure_file(${ZELVO_SETTINGS_TEMPLATE} ${out} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(PUBLIC_KEY_FILE)
    file(STRINGS ${PUBLIC_KEY_FILE} key_lines)
    list(GET key_lines 1 ZELVO_UPDATE_PUBLIC_KEY)
  endif()
  zelvo_write_build_settings(${OUT})
endif()
