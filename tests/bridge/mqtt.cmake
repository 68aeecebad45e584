# The bridge's MQTT side against a real mosquitto broker (started by the
# tests on a free loopback port), mosquitto_sub/mosquitto_pub as the peer.
add_library(relais_mqtt_peers STATIC ${CMAKE_CURRENT_LIST_DIR}/MqttPeers.cpp)
target_include_directories(relais_mqtt_peers PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_include_directories(relais_mqtt_peers PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
target_link_libraries(relais_mqtt_peers PUBLIC relaycard_sim_process)
# The broker by its path: it lives in /usr/sbin, which an ordinary user's PATH
# lacks.
find_program(RELAIS_MOSQUITTO mosquitto PATHS /usr/sbin /usr/bin)
set(MosquittoPath ${RELAIS_MOSQUITTO})
if(NOT RELAIS_MOSQUITTO)
  message(WARNING "mosquitto not found: the bridge's MQTT tests will say so when they start their broker")
  set(MosquittoPath mosquitto)
endif()
target_compile_definitions(relais_mqtt_peers PRIVATE RELAIS_MOSQUITTO="${MosquittoPath}")

find_package(nlohmann_json REQUIRED)
add_relais_test(relais_bridge_mqtt_tests
  LABELS bridge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MqttSideTest.cpp ${CMAKE_CURRENT_LIST_DIR}/MqttDiscoveryTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MqttTopicsTest.cpp
  LIBS relais_bridge_mqtt relais_mqtt_peers nlohmann_json::nlohmann_json)
target_compile_definitions(relais_bridge_mqtt_tests PRIVATE RELAIS_PROJECT_VERSION="${PROJECT_VERSION}")
target_include_directories(relais_bridge_mqtt_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# A program of its own: it puts a getaddrinfo of its own before the C
# library's.
add_relais_test(relais_bridge_mqtt_lookup_tests
  LABELS bridge
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/MqttSlowLookupTest.cpp
  LIBS relais_bridge_mqtt relais_mqtt_peers ${CMAKE_DL_LIBS})
# The program itself, once its tests' process helper is there.
if(TARGET relais_bridge_process)
  target_sources(relais_bridge_mqtt_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/MqttBridgeTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MqttHostsTest.cpp)
  target_link_libraries(relais_bridge_mqtt_tests PRIVATE relais_bridge_process)
endif()
