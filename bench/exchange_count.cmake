# A fixed number of calls or events between two processes with nothing else in them: the
# program scripts/callgrind.sh counts instructions on.
add_executable(quor_exchange_count ${CMAKE_CURRENT_LIST_DIR}/exchange_count.cc
  ${PROJECT_SOURCE_DIR}/tests/support/private_network.cc)
target_compile_options(quor_exchange_count PRIVATE ${QUOR_WARNINGS})
target_include_directories(quor_exchange_count PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quor_exchange_count PRIVATE quor36_static)
