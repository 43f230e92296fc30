quorvel_base_sources(HookEvent.cpp QuorvelSocketClient.cpp RelayCommand.cpp)
quorvel_core_sources(AgentExecutables.cpp AgentRegistry.cpp HookEventReceiver.cpp LifecycleHookAdapters.cpp SnippetQuoting.cpp
                     OpenCodeAdapter.cpp ProcessMonitor.cpp ProcessWatchedAdapters.cpp SetupSnippet.cpp)
