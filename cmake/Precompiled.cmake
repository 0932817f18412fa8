# Precompiled headers: the standard library and Qt Core headers that most units include are compiled once, by
# the base library, and every other library, the program and the benchmarks reuse that one; the test programs
# and stand-ins reuse a second one with GoogleTest added, compiled once by the base stand-ins. A unit can use a
# precompiled header only when it defines every macro that was defined when the header was compiled (GCC
# checks, and -Winvalid-pch says when it refuses), so the owners are the targets with the fewest defines.
# Only headers from outside the project go in, so a change to our own headers never rebuilds a precompiled one,
# and the generated header is the same in every checkout (the compiler cache shares it). nlohmann/json.hpp
# stays out: loading it would cost every unit more than parsing it costs the few that use it.
option(VELMORA_PRECOMPILED_HEADERS "Precompile the standard and Qt Core headers once for all targets" ON)

set(VELMORA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cmath> <functional> <map> <memory> <mutex> <optional> <string> <utility>
  <vector>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument>
  <QJsonObject> <QList> <QMap> <QObject> <QPointer> <QSet> <QString> <QStringList> <QThread> <QTimer> <QUuid>
  <QVariant> <QVariantMap>)

# Makes `target` the owner of a precompiled header set: the common headers and `extra`.
function(velmora_precompile target)
  if(VELMORA_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${VELMORA_PCH_HEADERS} ${ARGN})
  endif()
endfunction()

# Lets `target` reuse the precompiled headers of `owner`.
function(velmora_reuse_precompiled target owner)
  if(VELMORA_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    # Test programs and benchmarks rarely declare QObjects, so their moc unit is mostly empty: loading a
    # precompiled header there would cost more than it saves.
    if(NOT target MATCHES "^velmora_[a-z]+$")
      set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp
        TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endif()
endfunction()
