quorvel_base_sources(Date.cpp Clock.cpp Json.cpp LogText.cpp Numbers.cpp OutsideFile.cpp Paths.cpp TemporaryFiles.cpp Uuid.cpp)
quorvel_core_sources(Log.cpp MainQueue.cpp)
