# Install-time part of the installation root (see CMakeLists.txt here). Runs inside `cmake --install` with
# CMAKE_INSTALL_PREFIX set to the root and CORV_PACKAGING_DIR to this folder, after install_manifest.cmake (through
# corvrecord) has made the root's folders and recorded, among the files the install writes, those written here:
# corv_generated and corv_kept, its lists of them. Each file written here is added to CMAKE_INSTALL_MANIFEST_FILES, as cmake adds the
# files it installs.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(NOT DEFINED corv_generated OR NOT DEFINED corv_kept)
  message(FATAL_ERROR "install_root.cmake runs after install_manifest.cmake has recorded its files")
endif()

# nginx's workers run as this user (corvnginx.service). When its logs are rotated (USR1), the master opens
# the new files and hands them to that user, whose workers then open them by name: the logs folder lets the
# workers' group in (read and enter, no write) and nobody else. Only root can give the folder that group;
# an install by another user keeps it owner-only (its nginx runs as that user).
set(CORV_NGINX_USER "www-data")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND getent group "${CORV_NGINX_USER}" RESULT_VARIABLE no_group OUTPUT_QUIET ERROR_QUIET)
if(uid STREQUAL "0" AND no_group EQUAL 0)
  execute_process(COMMAND chgrp "${CORV_NGINX_USER}" "${root}/bin/nginx/logs" RESULT_VARIABLE not_changed)
  if(not_changed EQUAL 0)
    file(CHMOD "${root}/bin/nginx/logs" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
         GROUP_EXECUTE)
  endif()
endif()

# Files an operator may edit: installed once, never replaced.
foreach(pair IN LISTS corv_kept)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 destdir)
  get_filename_component(name "${src}" NAME)
  if(EXISTS "${root}/${destdir}/${name}")
    message(STATUS "Kept: ${root}/${destdir}/${name}")
  else()
    file(INSTALL "${CORV_PACKAGING_DIR}/${src}" DESTINATION "${root}/${destdir}"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()

# The service units and the rotation of nginx's logs, naming this root.
set(CORV_ROOT "${CMAKE_INSTALL_PREFIX}")
foreach(pair IN LISTS corv_generated)
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 src)
  list(GET pair 1 destdir)
  get_filename_component(name "${src}" NAME_WLE)
  file(READ "${CORV_PACKAGING_DIR}/${src}" text)
  string(CONFIGURE "${text}" text @ONLY)
  message(STATUS "Installing: ${root}/${destdir}/${name}")
  file(WRITE "${root}/${destdir}/${name}" "${text}")
  file(CHMOD "${root}/${destdir}/${name}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${root}/${destdir}/${name}")
endforeach()
