# What holds the deployment's key in a build tree, made readable by its owner alone whatever the
# umask: the compiler and the linker write with the umask's modes, 0644 and 0755 under 022.
#   cmake -DTOP=DIR [-DFILES=PATH...] [-DPROGRAMS=PATH...] -P owner_only.cmake
# FILES become 0600, PROGRAMS 0700, and every folder from each one's folder up to TOP, TOP
# included, 0700. Included rather than run, it only defines unseal_make_owner_only.

function(unseal_make_owner_only top files programs)
  get_filename_component(top "${top}" ABSOLUTE)
  set(folders "${top}")
  foreach(path IN LISTS files programs)
    get_filename_component(path "${path}" ABSOLUTE)
    string(FIND "${path}" "${top}/" at)
    if(NOT at EQUAL 0)
      message(FATAL_ERROR "owner_only: ${path} is not under ${top}")
    endif()
    get_filename_component(folder "${path}" DIRECTORY)
    while(NOT folder STREQUAL top)
      list(APPEND folders "${folder}")
      get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  file(CHMOD ${folders} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(files)
    file(CHMOD ${files} PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
  if(programs)
    file(CHMOD ${programs} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  if(NOT DEFINED TOP)
    message(FATAL_ERROR "owner_only: give -DTOP=DIR")
  endif()
  unseal_make_owner_only("${TOP}" "${FILES}" "${PROGRAMS}")
endif()
