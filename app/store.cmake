# The settings store alone, over Qt Core: shared by the desktop program and vesk-cli.
if(TARGET Qt6::Core AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/SettingsStore.cpp)
    add_library(vesk_store STATIC ${CMAKE_CURRENT_LIST_DIR}/SettingsStore.cpp)
    target_include_directories(vesk_store PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vesk_store PUBLIC vesk_engine Qt6::Core)
endif()
