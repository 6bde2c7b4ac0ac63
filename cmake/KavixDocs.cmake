# docs_diagrams: redraws docs/architecture.svg from docs/architecture.dot with
# Graphviz (Debian package graphviz, SMS_DOCS_PACKAGES in scripts/deps.sh).
# The SVG is committed, so neither the build nor the suite needs Graphviz.
include_guard(GLOBAL)
find_program(KAVIX_DOT dot)
if(KAVIX_DOT)
  add_custom_target(docs_diagrams
    COMMAND ${KAVIX_DOT} -Tsvg ${PROJECT_SOURCE_DIR}/docs/architecture.dot -o ${PROJECT_SOURCE_DIR}/docs/architecture.svg
    COMMENT "Drawing docs/architecture.svg"
    VERBATIM)
else()
  add_custom_target(docs_diagrams
    COMMAND ${CMAKE_COMMAND} -E echo "docs_diagrams needs Graphviz: apt-get install graphviz, then configure again"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
