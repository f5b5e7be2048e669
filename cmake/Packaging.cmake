# The files that come with the programs (manual pages, completion, AppStream
# data, the README and the user guide) and the Debian package CPack makes of
# an install under /usr: ./run package.

set(TESSARO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tessaro)

install(FILES docs/tessaro.1 docs/tessaro-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/tessaro-cli.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tessaro-cli)
install(FILES docs/org.example.tessaro.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES README.md docs/guide.html DESTINATION ${TESSARO_DOC_DIR})
install(FILES LICENSE DESTINATION ${TESSARO_DOC_DIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaro)
set(CPACK_PACKAGE_VENDOR Tessaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tessaro <support@tessaro.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "burst a PDF into per-recipient PDFs and e-mail each one")
set(CPACK_PACKAGE_DESCRIPTION
  "Tessaro splits a PDF by the routing tags in its page text (xroute: followed by an\n\
e-mail address), puts each recipient's pages behind a cover document, saves them\n\
and mails each one through an SMTP server or the system's sendmail program.\n\
The package holds the desktop application and the tessaro-cli command.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tessaro.example.org/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sendmail channels need a mail submission program; the keyring is optional.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-mta | mail-transport-agent | msmtp-mta, xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
include(CPack)
