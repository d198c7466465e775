# The installation's record of what it laid out: ROOT/lib/corvagent/install_manifest.txt, which
# bin/svc_remove.sh removes by (and nothing else). Runs inside `cmake --install` twice, with
# CORV_MANIFEST_STEP set (see the top-level CMakeLists.txt):
#   begin  before any rule installs a file: the install's lock, the folders of the root that are not there
#          yet recorded as made by the installation, then made (with their modes);
#   end    after the last rule: every file this install wrote (CMAKE_INSTALL_MANIFEST_FILES) added.
# The record only grows: what an earlier install recorded stays (it is still the installation's), so it
# stays true across installs, upgrades and the run command's installs again. Its lines, "KIND<TAB>PATH":
#   prefix  a path the root was installed by, as given (a symbolic link to it is removed with it)
#   folder  a folder an install made (PATH relative to the root, "." the root itself): removed once it holds
#           nothing else
#   tree    a folder an install made that the root's programs fill (configuration, key store, database,
#           logs, nginx's files, plug-ins, scripts): removed whole
#   file    a file an install wrote
# A folder that was there before is none of these: it is not the installation's, and is never removed.
#
# Every write goes to a new file beside the record, then takes its name in one rename: a kill at any step
# leaves the old record or the new one. Every install of the root holds the lock lib/corvagent/install.lock
# (cmake's own, released when it ends) from before it reads the record until it ends, so two at once
# record both. CORV_INSTALL_FAULT (tests only: begin:written, begin:done, end:written) stops the install at
# that step as a kill would.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(record_dir "${root}/lib/corvagent")
set(record "${record_dir}/install_manifest.txt")

# The root's folders, parents first, with their kind (see above) and mode: 0700 the owner (the service's
# user) only, for secrets, logs, the database and scratch files, set again on every install (install_root.cmake
# opens nginx's logs folder to its workers' group); else as made.
set(corv_layout
  "folder|.|0755" "folder|bin|0755" "tree|bin/plugins|0755" "tree|bin/nginx|0755" "tree|bin/nginx/conf|0700"
  "tree|bin/nginx/logs|0700" "tree|bin/thirdparty|0755" "tree|bin/thirdparty/corv_user|0755" "tree|conf|0700"
  "tree|log|0700" "tree|db|0700" "tree|tmp|0700" "folder|lib|0755" "folder|lib/systemd|0755"
  "folder|lib/systemd/system|0755" "folder|lib/logrotate.d|0755" "tree|lib/corvagent|0755")

function(corv_fault_point step)
  if("$ENV{CORV_INSTALL_FAULT}" STREQUAL "${step}")
    message(FATAL_ERROR "Stopped at ${step} (CORV_INSTALL_FAULT)")
  endif()
endfunction()

# The record's lines into corv_prefix, corv_folder, corv_tree and corv_file (lists), from the record when
# there is one.
macro(corv_read_record)
  foreach(kind prefix folder tree file)
    set(corv_${kind} "")
  endforeach()
  if(EXISTS "${record}")
    file(STRINGS "${record}" corv_lines)
    foreach(line IN LISTS corv_lines)
      if(line MATCHES "^(prefix|folder|tree|file)\t(.+)$")
        list(APPEND corv_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endif()
endmacro()

# Writes the record from the lists: a new file beside it, renamed over it.
function(corv_write_record step)
  string(CONCAT text
    "# What `cmake --install` laid out in this installation root of corvagent; written by every install,\n"
    "# read by bin/svc_remove.sh, which removes only these and what the root's programs made inside the\n"
    "# folders of kind tree. prefix: a path the root was installed by; folder: a folder an install made;\n"
    "# tree: a folder an install made that the root's programs fill; file: a file an install wrote.\n")
  foreach(kind prefix folder tree file)
    list(REMOVE_DUPLICATES corv_${kind})
    foreach(path IN LISTS corv_${kind})
      string(APPEND text "${kind}\t${path}\n")
    endforeach()
  endforeach()
  file(WRITE "${record}.new" "${text}")
  file(CHMOD "${record}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  corv_fault_point("${step}:written")
  file(RENAME "${record}.new" "${record}")
endfunction()

if(CORV_MANIFEST_STEP STREQUAL "begin")
  # Before anything is made: which of the root's folders are not there yet. The root itself counts as made
  # by the installation also when it is empty or holds only the run command's marks (scripts/run.sh marks
  # the folder before it installs), or only what a first install stopped before its record left (the
  # record's folder with the lock and a new record not renamed yet); a root that an install laid out before
  # this record existed (its programs there, nothing beside the root's own folders) keeps the folders it has
  # as the installation's.
  set(made "")
  set(earlier_root FALSE)
  if(NOT EXISTS "${record}" AND IS_DIRECTORY "${root}")
    file(GLOB entries RELATIVE "${root}" LIST_DIRECTORIES true "${root}/*" "${root}/.*")
    list(FILTER entries EXCLUDE REGEX "^\\.corvagent-run-root")
    file(GLOB left RELATIVE "${root}" LIST_DIRECTORIES true "${root}/lib/*" "${root}/lib/.*" "${record_dir}/*"
         "${record_dir}/.*")
    list(FILTER left EXCLUDE REGEX "^lib/corvagent(/install\\.lock|/install_manifest\\.txt\\.new)?$")
    if(entries STREQUAL "")
      list(APPEND made ".")
    elseif(entries STREQUAL "lib" AND left STREQUAL "" AND IS_DIRECTORY "${record_dir}")
      list(APPEND made "." "lib" "lib/corvagent")
    else()
      list(FILTER entries EXCLUDE REGEX "^(bin|conf|db|lib|log|tmp)$")
      if(entries STREQUAL "" AND EXISTS "${root}/bin/corvagent" AND EXISTS "${root}/bin/svc_remove.sh" AND
         IS_DIRECTORY "${root}/bin/nginx/conf")
        set(earlier_root TRUE)
      endif()
    endif()
  endif()
  foreach(entry IN LISTS corv_layout)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 1 path)
    if(NOT EXISTS "${root}/${path}" AND NOT IS_SYMLINK "${root}/${path}")
      list(APPEND made "${path}")
    elseif(earlier_root AND IS_DIRECTORY "${root}/${path}" AND NOT IS_SYMLINK "${root}/${path}")
      list(APPEND made "${path}")
    endif()
  endforeach()

  file(MAKE_DIRECTORY "${record_dir}")
  file(LOCK "${record_dir}/install.lock" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE locked)
  if(NOT locked STREQUAL "0")
    message(FATAL_ERROR "Another install of ${root} holds ${record_dir}/install.lock: ${locked}")
  endif()

  corv_read_record()
  # The prefix as given, when a line can hold it.
  if(NOT CMAKE_INSTALL_PREFIX MATCHES "[\t\n;]")
    list(APPEND corv_prefix "${CMAKE_INSTALL_PREFIX}")
  endif()
  foreach(entry IN LISTS corv_layout)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 kind)
    list(GET entry 1 path)
    list(FIND made "${path}" at)
    if(at GREATER -1)
      list(APPEND corv_${kind} "${path}")
    endif()
  endforeach()
  corv_write_record(begin)

  # The folders, as recorded.
  foreach(entry IN LISTS corv_layout)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 1 path)
    list(GET entry 2 mode)
    file(MAKE_DIRECTORY "${root}/${path}")
    if(mode STREQUAL "0700")
      file(CHMOD "${root}/${path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    endif()
  endforeach()
  corv_fault_point(begin:done)
elseif(CORV_MANIFEST_STEP STREQUAL "end")
  corv_read_record()
  get_filename_component(base "${root}" ABSOLUTE)
  foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    get_filename_component(path "${path}" ABSOLUTE)
    string(FIND "${path}" "${base}/" at)
    if(at EQUAL 0)
      string(LENGTH "${base}/" skip)
      string(SUBSTRING "${path}" ${skip} -1 path)
      list(APPEND corv_file "${path}")
    endif()
  endforeach()
  corv_write_record(end)
endif()
