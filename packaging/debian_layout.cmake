# Run by cpack after the install into its staging folder, before it packs:
# Debian's places for what `cmake --install` puts elsewhere. The game's
# program goes from bin/ to games/ (/usr/games, as Debian keeps games), and
# the manual page is gzipped (gzip -9n, as Debian keeps manuals). The libretro
# core goes from lib/libretro/ to lib/<multiarch>/libretro/, the folder where
# Debian's RetroArch finds cores (its libretro_directory).
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/tarvok")
file(GLOB_RECURSE manuals "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man6/tarvok.6")
if(NOT programs OR NOT manuals)
  message(FATAL_ERROR "No bin/tarvok or share/man/man6/tarvok.6 under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
  get_filename_component(bin "${program}" DIRECTORY)
  get_filename_component(usr "${bin}" DIRECTORY)
  file(MAKE_DIRECTORY "${usr}/games")
  file(RENAME "${program}" "${usr}/games/tarvok")
  file(GLOB left "${bin}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${bin}")
  endif()
endforeach()
foreach(manual IN LISTS manuals)
  execute_process(COMMAND gzip -9nf "${manual}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${manual} failed")
  endif()
endforeach()

if(CPACK_TARVOK_MULTIARCH)
  file(GLOB_RECURSE cores "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/lib/libretro/tarvok_libretro.so")
  foreach(core IN LISTS cores)
    get_filename_component(from "${core}" DIRECTORY)
    get_filename_component(lib "${from}" DIRECTORY)
    file(MAKE_DIRECTORY "${lib}/${CPACK_TARVOK_MULTIARCH}")
    file(RENAME "${from}" "${lib}/${CPACK_TARVOK_MULTIARCH}/libretro")
  endforeach()
endif()
