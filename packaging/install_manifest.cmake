# The installation's record of what it laid out (ROOT/lib/corvagent/install_manifest.txt) and the install's checks,
# run inside `cmake --install` twice, with CORV_MANIFEST_STEP set (see the top-level CMakeLists.txt):
#   begin  before any rule installs a file: the checks, the lock, then the record with every folder the install
#          makes and every file it writes, then the folders (with their modes);
#   end    after the last rule: the files the rules wrote (CMAKE_INSTALL_MANIFEST_FILES) added.
# What they check, the record's form and how it is written are the build's corvrecord's (CORV_RECORD_PROGRAM;
# src/tools/corvrecord/install.h): an install refuses, before it changes anything and saying why, a root where it
# would share or change another program's folder or overwrite another program's file, whose layout holds a
# symbolic link, or whose record is damaged or another root's. Here are only the calls, and the lock.
#
# The lock: lib/corvagent/install.lock (cmake's own fcntl lock, released when the install ends), the one a
# removal (bin/svc_remove.sh, through corvrecord) holds too. corvrecord checks first without it (so that a
# refusal changes nothing), then makes its folders and file (0600) where missing; held, the checks are made again
# under it. A removal deletes the file among its last steps: an install that waited on it then holds a lock
# that keeps no one out, which corvrecord finds (75), and the lock is taken again.
# CORV_INSTALL_FAULT (tests only: begin:written, begin:done, end:written) stops the install at that step as a kill
# would.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# The files install_root.cmake writes, "SOURCE|FOLDER" (SOURCE in packaging/, a template when it ends with .in):
# written by every install, and written only where missing (files an operator may edit).
set(corv_generated "systemd/corvagent.service.in|lib/systemd/system" "systemd/corvnginx.service.in|lib/systemd/system"
    "logrotate/corvnginx.in|lib/logrotate.d")
set(corv_kept "nginx/nginx.conf|bin/nginx/conf" "pluginmgr.xml|conf")

if(NOT CORV_RECORD_PROGRAM)
  message(FATAL_ERROR "install_manifest.cmake runs inside `cmake --install` only, with CORV_RECORD_PROGRAM set")
endif()
if(CMAKE_INSTALL_PREFIX MATCHES ";")  # cmake would pass it, and the files below it, cut at the semicolon
  message(FATAL_ERROR "Not installed into ${CMAKE_INSTALL_PREFIX}: a root whose path holds a semicolon cannot be "
          "recorded. Nothing was changed.")
endif()
set(corv_args --root "${root}" --prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  list(APPEND corv_args --staged)
endif()
foreach(corv_lists "corv_generated|--writes" "corv_kept|--keeps")
  string(REPLACE "|" ";" corv_lists "${corv_lists}")
  list(GET corv_lists 0 corv_from)
  list(GET corv_lists 1 corv_option)
  foreach(pair IN LISTS ${corv_from})
    string(REGEX REPLACE "^([^|]*/)?([^|/]+)\\|(.*)$" "\\3/\\2" corv_path "${pair}")
    string(REGEX REPLACE "\\.in$" "" corv_path "${corv_path}")
    list(APPEND corv_args ${corv_option} "${corv_path}")
  endforeach()
endforeach()

# Runs `corvrecord install STEP` with the arguments: its output into corv_out; 75 into corv_stale; a refusal or a
# failure ends the install with what it said.
function(corv_record step)
  execute_process(COMMAND "${CORV_RECORD_PROGRAM}" install ${step} ${corv_args} ${ARGN}
                  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE said)
  set(corv_stale FALSE PARENT_SCOPE)
  if(code STREQUAL "75")
    set(corv_stale TRUE PARENT_SCOPE)
  elseif(NOT code STREQUAL "0")
    message(FATAL_ERROR "${said}")
  elseif(NOT said STREQUAL "")
    message(WARNING "${said}")
  endif()
  set(corv_out "${out}" PARENT_SCOPE)
endfunction()

if(CORV_MANIFEST_STEP STREQUAL "begin")
  list(APPEND corv_args --script "${CMAKE_PARENT_LIST_FILE}")
  set(corv_made "")
  set(corv_lock "${root}/lib/corvagent/install.lock")
  foreach(attempt RANGE 1 20)
    corv_record(prepare)
    string(APPEND corv_made ",${corv_out}")
    file(LOCK "${corv_lock}" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE locked)
    if(NOT locked STREQUAL "0")
      message(FATAL_ERROR "Not installed into ${CMAKE_INSTALL_PREFIX}: another install or removal of it holds "
              "${corv_lock}: ${locked}")
    endif()
    corv_record(begin --made-for-lock "${corv_made}")
    if(NOT corv_stale)
      break()
    endif()
    file(LOCK "${corv_lock}" RELEASE)
  endforeach()
  if(corv_stale)
    message(FATAL_ERROR "Not installed into ${CMAKE_INSTALL_PREFIX}: its lock ${corv_lock} was removed each time "
            "it was taken")
  endif()
elseif(CORV_MANIFEST_STEP STREQUAL "end")
  corv_record(end --installed ${CMAKE_INSTALL_MANIFEST_FILES})
endif()
