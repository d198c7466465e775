# The installation's record of what it laid out: ROOT/lib/corvagent/install_manifest.txt, which
# bin/svc_remove.sh removes by. Runs inside `cmake --install` twice, with CORV_MANIFEST_STEP set (see the
# top-level CMakeLists.txt):
#   begin  before any rule installs a file: the install's checks, then its lock, the record with every folder it
#          makes and every file it writes, then the folders (with their modes);
#   end    after the last rule: the files the rules wrote (CMAKE_INSTALL_MANIFEST_FILES) added, which begin has
#          recorded already.
#
# An install changes nothing of another program. Before it changes anything it refuses, saying why, a root where
#   - a folder the root keeps its own files in (conf/ log/ db/ tmp/, bin/nginx/, bin/plugins/, bin/thirdparty/,
#     lib/corvagent/) is there already and this root's record does not name it: the root's key store, password
#     hash, database and logs would land in another program's folder, and that folder's mode would change;
#   - a file it writes (bin/corvcli, lib/systemd/system/corvagent.service, ...) is there already and the record
#     does not name it: it would overwrite another program's file;
#   - a folder of the layout is a symbolic link (the install would write through it into another folder) or no
#     folder;
#   - the record is damaged (cut short, CRLF line ends, lines no record holds) or is another root's.
# The folders the root may share with other programs (the root itself, bin/, lib/, lib/systemd/system/,
# lib/logrotate.d/) are used as found, their modes never changed.
#
# The record only grows: what an earlier install recorded stays the installation's, so it stays true across
# installs, upgrades and the run command's installs again. Its form:
#   "# corvagent installation record, version 2"   its first line; further lines beginning with "#" are comments
#   root<TAB>PATH     the root's real path when it was installed (a record names the root it belongs to)
#   prefix<TAB>PATH   a path the root was installed by, as given (a symbolic link to it is removed with it)
#   folder<TAB>PATH   a folder an install made (PATH relative to the root, "." the root itself)
#   file<TAB>PATH     a file an install writes
#   end<TAB>N         its last line: N, the number of lines above that are not comments
# so that a record cut short (no end line), edited as text (CRLF) or copied from another root is told from a whole
# one, by the install and by the removal alike. A record of the first version (no root and end lines, "tree"
# beside "folder") is taken by an install, which writes it anew in this form.
#
# Every write goes to a new file beside the record, then takes its name in one rename: a kill at any step leaves
# the old record or the new one. Every install of the root holds the lock lib/corvagent/install.lock (cmake's own,
# released when it ends) from before it reads the record for good until it ends, so two at once record both; the
# checks run before the lock is taken (so that a refusal changes nothing) and again under it. CORV_INSTALL_FAULT
# (tests only: begin:written, begin:done, end:written) stops the install at that step as a kill would.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(record_dir "${root}/lib/corvagent")
set(record "${record_dir}/install_manifest.txt")
set(corv_record_first "# corvagent installation record, version 2")
set(corv_record_v1_first
    "# What `cmake --install` laid out in this installation root of corvagent; written by every install,")

# The root's folders, parents first: "KIND|PATH|MODE|what the root keeps there". KIND own: the root's own, which
# only an install of this root makes (MODE 0700: the owner, the service's user, only, set again on every install;
# 0755: as made); shared: a folder the root may share with other programs, used as found ("-": none of either).
set(corv_layout
  "shared|.|-|-" "shared|bin|-|-" "own|bin/plugins|0755|its plug-ins" "own|bin/nginx|0755|nginx's files"
  "own|bin/nginx/conf|0700|nginx's configuration, certificate and key"
  "own|bin/nginx/logs|0700|nginx's logs" "own|bin/thirdparty|0755|the scripts of third-party freezes"
  "own|bin/thirdparty/corv_user|0755|the scripts of third-party freezes"
  "own|conf|0700|its configuration, password hash and key store" "own|log|0700|its logs"
  "own|db|0700|its database" "own|tmp|0700|its scratch files" "shared|lib|-|-" "shared|lib/systemd|-|-"
  "shared|lib/systemd/system|-|-" "shared|lib/logrotate.d|-|-" "own|lib/corvagent|0755|its installation record")

# The files install_root.cmake writes, "SOURCE|FOLDER" (SOURCE in packaging/, a template when it ends with .in):
# written by every install, and written only where missing (files an operator may edit).
set(corv_generated "systemd/corvagent.service.in|lib/systemd/system" "systemd/corvnginx.service.in|lib/systemd/system"
    "logrotate/corvnginx.in|lib/logrotate.d")
set(corv_kept "nginx/nginx.conf|bin/nginx/conf" "pluginmgr.xml|conf")

function(corv_fault_point step)
  if("$ENV{CORV_INSTALL_FAULT}" STREQUAL "${step}")
    message(FATAL_ERROR "Stopped at ${step} (CORV_INSTALL_FAULT)")
  endif()
endfunction()

# The root's real path, as its record names it (for a staged install under DESTDIR, the prefix as given).
macro(corv_real_root)
  if("$ENV{DESTDIR}" STREQUAL "")
    get_filename_component(corv_real "${root}" REALPATH)
  else()
    set(corv_real "${CMAKE_INSTALL_PREFIX}")
  endif()
endmacro()

# The files this install writes, relative to the root, into corv_planned: those of the install rules, read from
# the build's install scripts (the cmake_install.cmake files, which include one another from the top-level one,
# which runs this), and those install_root.cmake writes; into corv_planned_kept those it writes only where they
# are missing (never over a file). A rule this cannot read, or one that writes outside the root's folders, stops
# the install before anything is changed: its files would go unchecked and unrecorded.
macro(corv_plan)
  set(corv_planned "")
  set(corv_planned_kept "")
  set(corv_scripts "${CMAKE_PARENT_LIST_FILE}")
  if(NOT corv_scripts MATCHES "/cmake_install\\.cmake$")
    message(FATAL_ERROR "install_manifest.cmake runs inside `cmake --install` only (from ${corv_scripts})")
  endif()
  while(corv_scripts)
    list(POP_FRONT corv_scripts corv_script)
    file(STRINGS "${corv_script}" corv_script_lines)
    foreach(line IN LISTS corv_script_lines)
      if(line MATCHES "^[ \t]*include\\(\"([^\"]+/cmake_install\\.cmake)\"\\)$")
        list(APPEND corv_scripts "${CMAKE_MATCH_1}")
      elseif(line MATCHES "file\\(INSTALL")
        if(NOT line MATCHES
           "^[ \t]*file\\(INSTALL DESTINATION \"\\\${CMAKE_INSTALL_PREFIX}/([^\"]+)\" TYPE ([A-Z_]+)([^\"]*(RENAME \"([^\"]+)\")?[^\"]*) FILES (\"[^\"]+\"( \"[^\"]+\")*)\\)$"
           OR CMAKE_MATCH_2 STREQUAL "DIRECTORY")
          message(FATAL_ERROR "Not installed: an install rule of ${corv_script} is not one whose files this "
                  "install can check and record (${line}). Nothing was changed.")
        endif()
        set(corv_dest "${CMAKE_MATCH_1}")
        set(corv_rename "${CMAKE_MATCH_5}")
        string(REGEX MATCHALL "\"[^\"]+\"" corv_sources "${CMAKE_MATCH_6}")
        foreach(corv_source IN LISTS corv_sources)
          string(REGEX REPLACE "^\"(.*)\"$" "\\1" corv_source "${corv_source}")
          get_filename_component(corv_name "${corv_source}" NAME)
          if(NOT corv_rename STREQUAL "")
            set(corv_name "${corv_rename}")
          endif()
          list(APPEND corv_planned "${corv_dest}/${corv_name}")
        endforeach()
      endif()
    endforeach()
  endwhile()
  foreach(corv_lists "corv_generated|corv_planned" "corv_kept|corv_planned_kept")
    string(REPLACE "|" ";" corv_lists "${corv_lists}")
    list(GET corv_lists 0 corv_from)
    list(GET corv_lists 1 corv_into)
    foreach(pair IN LISTS ${corv_from})
      string(REPLACE "|" ";" pair "${pair}")
      list(GET pair 0 corv_source)
      list(GET pair 1 corv_dest)
      get_filename_component(corv_name "${corv_source}" NAME)
      string(REGEX REPLACE "\\.in$" "" corv_name "${corv_name}")
      list(APPEND ${corv_into} "${corv_dest}/${corv_name}")
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES corv_planned)
  foreach(corv_path IN LISTS corv_planned corv_planned_kept)
    get_filename_component(corv_dest "${corv_path}" DIRECTORY)
    if(NOT ";${corv_layout_paths};" MATCHES ";${corv_dest};")
      message(FATAL_ERROR "Not installed: an install rule writes ${corv_path}, outside the folders whose files "
              "this install checks and records. Nothing was changed.")
    endif()
  endforeach()
endmacro()

# The record into corv_found (whether there is one), corv_damage (why it cannot be taken, or empty), corv_root and
# the lists corv_prefix, corv_folder and corv_file.
macro(corv_read_record)
  set(corv_found FALSE)
  set(corv_damage "")
  foreach(kind root prefix folder file)
    set(corv_${kind} "")
  endforeach()
  if(IS_SYMLINK "${record}" OR IS_DIRECTORY "${record}")
    set(corv_found TRUE)
    set(corv_damage "it is not a file")
  elseif(EXISTS "${record}")
    set(corv_found TRUE)
    file(READ "${record}" corv_text)
    file(READ "${record}" corv_hex HEX)  # as it is (a read as text drops the carriage returns of CRLF)
    if(corv_hex MATCHES "^(..)*0d")
      set(corv_damage "it has CRLF line ends (was it edited or copied as text?)")
    elseif(NOT corv_hex MATCHES "0a$")
      set(corv_damage "its last line is cut short")
    else()
      # Lines as list elements, a semicolon in them (the first version's first line has one) put aside.
      string(ASCII 31 corv_semicolon)
      string(REGEX REPLACE "\n$" "" corv_text "${corv_text}")
      string(REPLACE ";" "${corv_semicolon}" corv_text "${corv_text}")
      string(REPLACE "\n" ";" corv_lines "${corv_text}")
      list(GET corv_lines 0 corv_first)
      string(REPLACE ";" "${corv_semicolon}" corv_v1_first "${corv_record_v1_first}")
      set(corv_count 0)
      set(corv_ended FALSE)
      if(corv_first STREQUAL corv_record_first)
        foreach(line IN LISTS corv_lines)
          if(corv_ended)
            set(corv_damage "it goes on after its end line")
            break()
          elseif(line MATCHES "^#")
          elseif(line MATCHES "^(root|prefix|folder|file)\t(.+)$")
            list(APPEND corv_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
            math(EXPR corv_count "${corv_count} + 1")
          elseif(line MATCHES "^end\t([0-9]+)$")
            set(corv_ended TRUE)
            if(NOT CMAKE_MATCH_1 EQUAL corv_count)
              set(corv_damage "its end line counts ${CMAKE_MATCH_1} lines, but it holds ${corv_count}")
            endif()
          else()
            set(corv_damage "it holds a line that no record holds (\"${line}\")")
            break()
          endif()
        endforeach()
        list(LENGTH corv_root corv_roots)
        if(corv_damage STREQUAL "" AND NOT corv_ended)
          set(corv_damage "it has no end line: it was cut short")
        elseif(corv_damage STREQUAL "" AND NOT corv_roots EQUAL 1)
          set(corv_damage "it names ${corv_roots} roots, where a record names one")
        endif()
      elseif(corv_first STREQUAL corv_v1_first)
        # The first version's record: taken as this root's, its folders of both kinds as folders.
        corv_real_root()
        set(corv_root "${corv_real}")
        foreach(line IN LISTS corv_lines)
          if(line MATCHES "^(prefix|folder|file)\t(.+)$")
            list(APPEND corv_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
          elseif(line MATCHES "^tree\t(.+)$")
            list(APPEND corv_folder "${CMAKE_MATCH_1}")
          endif()
        endforeach()
      else()
        set(corv_damage "it does not begin as a record of this installation does")
      endif()
      foreach(corv_path IN LISTS corv_folder corv_file)
        if(corv_damage STREQUAL "" AND NOT corv_path STREQUAL "." AND
           ("/${corv_path}/" MATCHES "^//|//|/\\.\\.?/"))
          set(corv_damage "it names a path that leads out of the root (\"${corv_path}\")")
        endif()
      endforeach()
    endif()
  endif()
endmacro()

# What is at the root's paths (the layout's folders and the files it writes), into corv_seen_PATH: absent, link,
# folder or other; and, for a root without a record, corv_entries, corv_in_lib and corv_in_record_dir (what the
# root, lib/ and lib/corvagent/ hold) and corv_seen_earlier (whether an install that laid out roots before there
# were records laid out this one). Looked at before the record is read: an install writes its record before it
# makes a folder or writes a file, so whatever another install at once made is in the record read after.
macro(corv_observe)
  foreach(corv_path IN LISTS corv_layout_paths corv_planned)
    set(corv_at "${root}/${corv_path}")
    if(corv_path STREQUAL ".")
      set(corv_at "${root}")
    endif()
    if(IS_SYMLINK "${corv_at}" AND NOT corv_path STREQUAL ".")  # the root itself may be reached by a link
      set(corv_seen_${corv_path} link)
    elseif(IS_DIRECTORY "${corv_at}")
      set(corv_seen_${corv_path} folder)
    elseif(EXISTS "${corv_at}")
      set(corv_seen_${corv_path} other)
    else()
      set(corv_seen_${corv_path} absent)
    endif()
  endforeach()
  file(GLOB corv_entries RELATIVE "${root}" LIST_DIRECTORIES true "${root}/*" "${root}/.*")
  list(FILTER corv_entries EXCLUDE REGEX "^\\.corvagent-run-root")
  file(GLOB corv_in_lib RELATIVE "${root}" LIST_DIRECTORIES true "${root}/lib/*" "${root}/lib/.*")
  file(GLOB corv_in_record_dir RELATIVE "${record_dir}" LIST_DIRECTORIES true "${record_dir}/*" "${record_dir}/.*")
  list(FILTER corv_in_record_dir EXCLUDE REGEX "^(install\\.lock|install_manifest\\.txt\\.new)$")
  set(corv_seen_earlier FALSE)
  if(EXISTS "${root}/bin/corvagent" AND EXISTS "${root}/bin/svc_remove.sh" AND IS_DIRECTORY "${root}/bin/nginx/conf")
    set(corv_seen_earlier TRUE)
  endif()
endmacro()

# The install's checks (see the top): corv_refusal, the reasons it refuses the root (empty when it takes it), and
# corv_folders and corv_files, the record's lists with what this install makes and writes added. corv_just_made:
# the folders this install has made for its lock, which count as made by the installation.
macro(corv_check)
  set(corv_refusal "")
  corv_observe()
  corv_read_record()
  corv_real_root()
  if(NOT corv_damage STREQUAL "")
    corv_refused("${record} is damaged: ${corv_damage}. Without a whole record the installation's files cannot "
         "be told from other programs': restore a whole copy, or remove the installation by hand")
  elseif(corv_found)
    get_filename_component(corv_recorded "${corv_root}" REALPATH)
    if(NOT corv_recorded STREQUAL corv_real AND NOT corv_root STREQUAL corv_real)
      corv_refused("${record} is the record of another root (${corv_root}): this root was copied or "
           "moved from there, and the record does not tell what is the installation's here")
    endif()
  endif()
  if(corv_refusal STREQUAL "")
    corv_check_layout()
  endif()
endmacro()

# The checks of what corv_observe saw against a record that was taken (see corv_check).
macro(corv_check_layout)
  set(corv_folders ${corv_folder} ${corv_just_made})
  set(corv_files ${corv_file})
  if(NOT corv_found AND "${corv_seen_.}" STREQUAL "folder")
    # No record: the root itself is the installation's when it is empty or holds only the run command's marks
    # (scripts/run.sh marks the folder before it installs); so is what an install stopped before its first record
    # left (the record's folder with the lock and a new record not renamed yet). A root that an install laid out
    # before there were records (its programs there, nothing beside the root's own folders) is the installation's
    # as it is.
    list(FIND corv_just_made "lib/corvagent" corv_ours)
    if(corv_ours EQUAL -1 AND "${corv_seen_lib/corvagent}" STREQUAL "folder" AND corv_in_record_dir STREQUAL "")
      list(APPEND corv_folders "lib/corvagent")
      if(corv_in_lib STREQUAL "lib/corvagent")
        list(APPEND corv_folders "lib")
      endif()
    endif()
    set(corv_others ${corv_entries})
    if(NOT corv_folders STREQUAL "")
      list(REMOVE_ITEM corv_others ${corv_folders})
    endif()
    if(corv_others STREQUAL "")
      list(APPEND corv_folders ".")
    else()
      list(FILTER corv_others EXCLUDE REGEX "^(bin|conf|db|lib|log|tmp)$")
      if(corv_others STREQUAL "" AND corv_seen_earlier)
        foreach(corv_path IN LISTS corv_layout_paths)
          if("${corv_seen_${corv_path}}" STREQUAL "folder")
            list(APPEND corv_folders "${corv_path}")
          endif()
        endforeach()
        foreach(corv_path IN LISTS corv_planned)
          if("${corv_seen_${corv_path}}" STREQUAL "other")
            list(APPEND corv_files "${corv_path}")
          endif()
        endforeach()
      endif()
    endif()
  endif()
  foreach(entry IN LISTS corv_layout)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 corv_kind)
    list(GET entry 1 corv_path)
    list(GET entry 3 corv_what)
    set(corv_at "${root}/${corv_path}")
    if(corv_path STREQUAL ".")
      set(corv_at "${root}")
    endif()
    list(FIND corv_folders "${corv_path}" corv_ours)
    if("${corv_seen_${corv_path}}" STREQUAL "link")
      corv_refused("${corv_at} is a symbolic link: installing would write through it into another folder")
    elseif("${corv_seen_${corv_path}}" STREQUAL "other")
      corv_refused("${corv_at} is there, but it is no folder")
    elseif("${corv_seen_${corv_path}}" STREQUAL "absent")
      list(APPEND corv_folders "${corv_path}")
    elseif(corv_kind STREQUAL "own" AND corv_ours EQUAL -1)
      corv_refused("${corv_at} is there already and is not this installation's (its record does not "
           "name it): the root keeps ${corv_what} in a folder of its own, which no other program shares")
    endif()
  endforeach()
  foreach(corv_path IN LISTS corv_planned)
    set(corv_at "${root}/${corv_path}")
    list(FIND corv_files "${corv_path}" corv_ours)
    if("${corv_seen_${corv_path}}" STREQUAL "folder")
      corv_refused("${corv_at} is a folder, where the installation puts a file")
    elseif("${corv_seen_${corv_path}}" STREQUAL "link")
      corv_refused("${corv_at} is a symbolic link: installing would write through it")
    elseif("${corv_seen_${corv_path}}" STREQUAL "other" AND corv_ours EQUAL -1)
      corv_refused("${corv_at} is there already and is not this installation's (its record does not "
           "name it): installing would overwrite it")
    endif()
  endforeach()
  list(APPEND corv_files ${corv_planned} ${corv_planned_kept})
  list(REMOVE_DUPLICATES corv_folders)
  list(REMOVE_DUPLICATES corv_files)
endmacro()

# Adds a reason to refuse the root to corv_refusal, its arguments joined.
macro(corv_refused)
  string(CONCAT corv_reason ${ARGN})
  list(APPEND corv_refusal "${corv_reason}")
endmacro()

# Ends the install with the refusals: what it made for its lock is taken back first, so nothing was changed.
macro(corv_refuse)
  if(NOT corv_just_made STREQUAL "")
    if(corv_locked)
      file(LOCK "${record_dir}/install.lock" RELEASE)
    endif()
    file(REMOVE "${record_dir}/install.lock")
    list(REVERSE corv_just_made)
    foreach(corv_path IN LISTS corv_just_made)
      execute_process(COMMAND rmdir -- "${root}/${corv_path}" OUTPUT_QUIET ERROR_QUIET)
    endforeach()
  endif()
  list(JOIN corv_refusal ";\n  " corv_why)
  message(FATAL_ERROR "Not installed into ${CMAKE_INSTALL_PREFIX}:\n  ${corv_why}.\nNothing was changed. Install "
          "into a new folder of its own (as /opt/corv), or move what is in the way.")
endmacro()

# Writes the record from corv_real, the prefixes, corv_folders and corv_files: a new file beside it, renamed over
# it.
function(corv_write_record step)
  string(CONCAT text "${corv_record_first}\n"
    "# What `cmake --install` laid out in this installation root of corvagent: written by every install, read by\n"
    "# bin/svc_remove.sh, which removes only these and what the root's programs made in the folders the\n"
    "# installation made. root: the root's real path. prefix: a path it was installed by. folder: a folder an\n"
    "# install made. file: a file an install writes. end: the number of lines above that are not comments.\n"
    "root\t${corv_real}\n")
  set(count 1)
  foreach(pair "prefix|corv_prefix" "folder|corv_folders" "file|corv_files")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 kind)
    list(GET pair 1 list)
    foreach(path IN LISTS ${list})
      string(APPEND text "${kind}\t${path}\n")
      math(EXPR count "${count} + 1")
    endforeach()
  endforeach()
  string(APPEND text "end\t${count}\n")
  file(WRITE "${record}.new" "${text}")
  file(CHMOD "${record}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  corv_fault_point("${step}:written")
  file(RENAME "${record}.new" "${record}")
endfunction()

set(corv_layout_paths "")
foreach(entry IN LISTS corv_layout)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 1 corv_path)
  list(APPEND corv_layout_paths "${corv_path}")
endforeach()

if(CORV_MANIFEST_STEP STREQUAL "begin")
  if(CMAKE_INSTALL_PREFIX MATCHES "[\t\r\n;]")
    message(FATAL_ERROR "Not installed into ${CMAKE_INSTALL_PREFIX}: a root whose path holds a tab, a line end or "
            "a semicolon cannot be recorded. Nothing was changed.")
  endif()
  corv_plan()
  set(corv_just_made "")
  set(corv_locked FALSE)
  corv_check()
  if(NOT corv_refusal STREQUAL "")
    corv_refuse()
  endif()

  # The lock, in the record's folder (made now where missing), then the checks again under it: another install may
  # have recorded what it made meanwhile.
  foreach(corv_path . lib lib/corvagent)
    if(NOT EXISTS "${root}/${corv_path}")
      file(MAKE_DIRECTORY "${root}/${corv_path}")
      list(APPEND corv_just_made "${corv_path}")
    endif()
  endforeach()
  file(LOCK "${record_dir}/install.lock" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE locked)
  if(NOT locked STREQUAL "0")
    set(corv_refusal "another install of this root holds ${record_dir}/install.lock: ${locked}")
    corv_refuse()
  endif()
  set(corv_locked TRUE)
  corv_check()
  if(NOT corv_refusal STREQUAL "")
    corv_refuse()
  endif()
  # The prefix as given.
  set(corv_prefix ${corv_prefix} "${CMAKE_INSTALL_PREFIX}")
  list(REMOVE_DUPLICATES corv_prefix)
  corv_write_record(begin)

  # The folders, as recorded; the modes of the root's own set again.
  foreach(entry IN LISTS corv_layout)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 corv_kind)
    list(GET entry 1 corv_path)
    list(GET entry 2 corv_mode)
    file(MAKE_DIRECTORY "${root}/${corv_path}")
    if(corv_kind STREQUAL "own" AND corv_mode STREQUAL "0700")
      file(CHMOD "${root}/${corv_path}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    endif()
  endforeach()
  corv_fault_point(begin:done)
elseif(CORV_MANIFEST_STEP STREQUAL "end")
  corv_read_record()
  corv_real_root()
  set(corv_folders ${corv_folder})
  set(corv_files ${corv_file})
  get_filename_component(base "${root}" ABSOLUTE)
  foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    get_filename_component(path "${path}" ABSOLUTE)
    string(FIND "${path}" "${base}/" at)
    if(at EQUAL 0)
      string(LENGTH "${base}/" skip)
      string(SUBSTRING "${path}" ${skip} -1 path)
      list(FIND corv_files "${path}" known)
      if(known EQUAL -1)
        message(WARNING "${root}/${path} was written by this install, but its checks before writing did not know "
                "it: it was not checked for another program's file of that name")
        list(APPEND corv_files "${path}")
      endif()
    endif()
  endforeach()
  corv_write_record(end)
endif()
