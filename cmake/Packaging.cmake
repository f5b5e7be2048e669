# The files that come with the programs: manual pages, completion, AppStream
# data, the README and the user guide. The Debian packages (debian/, built by
# ./run package) split this install between tessaro-cli and tessaro.

set(TESSARO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/tessaro)

install(FILES docs/tessaro.1 docs/tessaro-cli.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/tessaro-cli.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tessaro-cli)
install(FILES docs/org.example.tessaro.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES README.md docs/guide.html DESTINATION ${TESSARO_DOC_DIR})
