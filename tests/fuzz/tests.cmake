# Fuzz targets. Each is built twice over: here, with g++, as a corpus replay run
# by CTest (seconds); and by scripts/fuzz with clang and libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer (QUORVEL_LIBFUZZER=ON).
option(QUORVEL_LIBFUZZER "Link the fuzz targets with libFuzzer (clang)" OFF)
set(QUORVEL_FUZZ_TARGETS
  hook_message:HookMessageFuzz
  helper_request:HelperRequestFuzz
  relay_arguments:RelayArgumentsFuzz
  claude_line:ClaudeLineFuzz
  codex_line:CodexLineFuzz
  usage_file:UsageFileFuzz
  settings_file:SettingsFileFuzz)
foreach(_pair ${QUORVEL_FUZZ_TARGETS})
  string(REPLACE ":" ";" _parts ${_pair})
  list(GET _parts 0 _name)
  list(GET _parts 1 _source)
  set(_target fuzz_${_name})
  if(QUORVEL_LIBFUZZER)
    add_executable(${_target} ${CMAKE_CURRENT_LIST_DIR}/${_source}.cpp ${CMAKE_CURRENT_LIST_DIR}/FuzzSupport.cpp)
    target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${_target} ${CMAKE_CURRENT_LIST_DIR}/${_source}.cpp ${CMAKE_CURRENT_LIST_DIR}/FuzzSupport.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/ReplayMain.cpp)
    add_test(NAME fuzz_corpus_${_name}
             COMMAND ${_target} ${CMAKE_CURRENT_LIST_DIR}/corpus/${_name})
    set_tests_properties(fuzz_corpus_${_name} PROPERTIES LABELS unit)
  endif()
  target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(${_target} PRIVATE QuorvelCore)
endforeach()
