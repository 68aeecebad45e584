# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE). Without
# dpkg-shlibdeps CPack's Debian generator only warns and writes a package with
# no Depends at all, which installs and then cannot start: refuse instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  # Only what may run counts, as for CPack's own search.
  cmake_policy(SET CMP0109 NEW)
  find_program(RELAIS_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(RELAIS_FILE_UTILITY file)
  if(NOT RELAIS_DPKG_SHLIBDEPS OR NOT RELAIS_FILE_UTILITY)
    message(FATAL_ERROR
      "The package's Depends come from dpkg-shlibdeps (package dpkg-dev), which needs the file utility "
      "(package file); install them with: "
      "bash -c '. scripts/debian-packages.sh && relais_install_missing \"\${RELAIS_BUILD_PACKAGES[@]}\"'")
  endif()
endif()
