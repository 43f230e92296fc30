quorvel_core_sources(AgentExecutables.cpp LifecycleHookAdapters.cpp OpenCodeAdapter.cpp ProcessWatchedAdapters.cpp
                     AgentRegistry.cpp SetupSnippet.cpp)
