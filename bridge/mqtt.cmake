# The bridge's MQTT side, as a library of its own: the program's
# CMakeLists.txt includes this file and links relais_bridge_mqtt.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
find_package(nlohmann_json REQUIRED)

add_library(relais_bridge_mqtt STATIC
  ${CMAKE_CURRENT_LIST_DIR}/Mqtt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MqttMessages.cpp)
target_include_directories(relais_bridge_mqtt PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(relais_bridge_mqtt PUBLIC relais_card PRIVATE relais_bridge PkgConfig::MOSQUITTO nlohmann_json::nlohmann_json)
target_compile_definitions(relais_bridge_mqtt PRIVATE RELAIS_VERSION="${PROJECT_VERSION}"
  RELAIS_HOMEPAGE="${PROJECT_HOMEPAGE_URL}")
set_target_properties(relais_bridge_mqtt PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
