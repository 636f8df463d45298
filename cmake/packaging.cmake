# Man pages, shell completion and the Debian packages.
#
# Two packages, made with CPack from the install components:
#   update-host-tools  (this machine's architecture) mkupfw, boardsim, their
#                      man pages and bash completion, for the people who
#                      build images, and the fleet rollout's playbook;
#   update-recorder    (armhf, from the recorder's cross build) the static
#                      update program with update(8) and its completion,
#                      libupdate.a, the C headers and update.pc, for the
#                      recorder's root file system and its application's
#                      build.
# Each carries /usr/share/doc/<package>/copyright and changelog.gz (from
# cmake/debian). `cpack -G DEB` in a build directory makes the one that
# suits it; scripts/check-package builds it and runs lintian on it.

set(UPDATE_VERSION 1.0.1)
target_compile_definitions(mkupfw PRIVATE UPDATE_VERSION="${UPDATE_VERSION}")

# Man pages: written in scdoc, rendered to roff at build time. Their date is
# the day of SOURCE_DATE_EPOCH (UTC) when it is set at configure time, as
# mkupfw's default date is, else the day they are rendered. The value is
# part of the command, so a new value renders them again.
find_program(SCDOC scdoc)
if(SCDOC)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(MAN_DATE_ENV SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH})
  else()
    set(MAN_DATE_ENV --unset=SOURCE_DATE_EPOCH)
  endif()
  set(MAN_PAGES update.8 mkupfw.1 boardsim.1 update-fleet.7)
  set(MAN_OUTPUTS)
  foreach(page ${MAN_PAGES})
    set(source ${PROJECT_SOURCE_DIR}/doc/${page}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${page})
    # Installed compressed, as Debian keeps man pages; the plain page stays
    # in the build for `man -l`.
    add_custom_command(OUTPUT ${output} ${output}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env ${MAN_DATE_ENV} ${SCDOC} < ${source} > ${output}
      COMMAND gzip -9nc ${output} > ${output}.gz
      DEPENDS ${source} VERBATIM)
    list(APPEND MAN_OUTPUTS ${output} ${output}.gz)
    string(REGEX REPLACE ".*\\." "" section ${page})
    # update(8) goes with update, in the recorder's package.
    if(page STREQUAL update.8)
      set(component recorder)
    else()
      set(component host)
    endif()
    install(FILES ${output}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  add_custom_target(man ALL DEPENDS ${MAN_OUTPUTS})
  # The installed programs bring their pages along, so that a build of those
  # targets alone (cmake --build build --target update boardsim mkupfw) can
  # be installed.
  foreach(program update mkupfw boardsim)
    add_dependencies(${program} man)
  endforeach()
else()
  message(STATUS "scdoc not found: no man pages (scripts/deps installs it)")
endif()

# Bash completion. update's goes with update. boardsim completes
# "boardsim run DIR -- ARGS" with update's words, so its installed file
# carries a copy of _update_words: the host tools' package has no update.
file(READ ${PROJECT_SOURCE_DIR}/completion/update UPDATE_COMPLETION)
file(READ ${PROJECT_SOURCE_DIR}/completion/boardsim BOARDSIM_COMPLETION)
string(FIND "${UPDATE_COMPLETION}" "_update_words()" words_begin)
string(FIND "${UPDATE_COMPLETION}" "\n_update()" words_end)
math(EXPR words_length "${words_end} - ${words_begin}")
string(SUBSTRING "${UPDATE_COMPLETION}" ${words_begin} ${words_length} UPDATE_WORDS)
file(WRITE ${PROJECT_BINARY_DIR}/completion/boardsim
     "${BOARDSIM_COMPLETION}\n# update's words, from update's own completion (completion/update):\n"
     "${UPDATE_WORDS}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/completion/update
             ${PROJECT_SOURCE_DIR}/completion/boardsim)
set(COMPLETIONS ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/update DESTINATION ${COMPLETIONS} COMPONENT recorder)
install(FILES ${PROJECT_SOURCE_DIR}/completion/mkupfw ${PROJECT_BINARY_DIR}/completion/boardsim
        DESTINATION ${COMPLETIONS} COMPONENT host)

# The fleet rollout: the Ansible playbook, its task and filter files and an
# example inventory, run from the build host (the controller).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/fleet/ DESTINATION ${CMAKE_INSTALL_DATADIR}/update/fleet COMPONENT host
        FILES_MATCHING PATTERN "*.yml" PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)

# Each package's copyright and changelog, where Debian keeps them.
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debian
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
foreach(program update mkupfw boardsim)
  add_dependencies(${program} debian_changelog)
endforeach()
foreach(component host recorder)
  if(component STREQUAL host)
    set(package update-host-tools)
  else()
    set(package update-recorder)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
# The one lintian override: a static ARM program is the point of the
# recorder's package.
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/update-recorder.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME update-recorder COMPONENT recorder)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME update)
set(CPACK_PACKAGE_VERSION ${UPDATE_VERSION})
set(CPACK_PACKAGE_VENDOR "Brennvik")
set(CPACK_PACKAGE_CONTACT "Brennvik firmware team <firmware@brennvik.invalid>")
# Each package's description: its first line is the package's synopsis (no
# summary shared by both, which CPack would put before each).
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)

set(CPACK_COMPONENT_HOST_DESCRIPTION "tools to build, sign, check and try firmware images for the recorder
mkupfw builds upgrade images from payload files, attaches minisign
signatures and checks a signed image against public keys; boardsim is a
simulated recorder that runs the update program against simulated flash;
an Ansible playbook rolls an image out to a fleet of recorders over SSH.
With man pages and bash completion.")
set(CPACK_DEBIAN_HOST_PACKAGE_NAME update-host-tools)
set(CPACK_DEBIAN_HOST_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_HOST_PACKAGE_RECOMMENDS "bash-completion, minisign, ansible-core, openssh-client")

set(CPACK_COMPONENT_RECORDER_DESCRIPTION "firmware update utility of the network video recorder
update installs signed upgrade images into the recorder's spare kernel and
root file system copies on raw NAND and SPI NOR flash, switches the boot
loader's settings to them only at the end, edits single boot settings and
reports what is installed. The program is linked statically for the
recorder's 32-bit ARM root file system; libupdate.a, its C headers and
update.pc let the recorder's own application call the same operations.")
set(CPACK_DEBIAN_RECORDER_PACKAGE_NAME update-recorder)

if(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL recorder)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
else()
  set(CPACK_COMPONENTS_ALL host)
endif()
include(CPack)
