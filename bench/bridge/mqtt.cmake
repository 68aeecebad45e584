# MQTT command -> byte at the card through the bridge, beside a minimal
# one-thread libmosquitto program doing the same and the broker's own
# delivery: ./build/bench/bridge/bench_bridge_mqtt [samples]
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
add_executable(bench_minimal_mqtt_card ${CMAKE_CURRENT_LIST_DIR}/MinimalMqttCard.cpp)
target_link_libraries(bench_minimal_mqtt_card PRIVATE PkgConfig::MOSQUITTO relais_card)
add_executable(bench_bridge_mqtt ${CMAKE_CURRENT_LIST_DIR}/MqttBench.cpp)
target_link_libraries(bench_bridge_mqtt PRIVATE relais_mqtt_peers PkgConfig::MOSQUITTO util)
target_compile_definitions(bench_bridge_mqtt PRIVATE RELAIS_BRIDGE="$<TARGET_FILE:rs232-relais-bridge>"
  MINIMAL_MQTT_CARD="$<TARGET_FILE:bench_minimal_mqtt_card>")
add_dependencies(bench_bridge_mqtt rs232-relais-bridge bench_minimal_mqtt_card)

# Many hosts on one broker: ./build/bench/bridge/bench_bridge_mqtt_hosts [hosts=10,100] [commands]
add_executable(bench_bridge_mqtt_hosts ${CMAKE_CURRENT_LIST_DIR}/MqttHostsBench.cpp)
target_link_libraries(bench_bridge_mqtt_hosts PRIVATE relais_mqtt_peers PkgConfig::MOSQUITTO util Threads::Threads)
target_compile_definitions(bench_bridge_mqtt_hosts PRIVATE RELAIS_BRIDGE="$<TARGET_FILE:rs232-relais-bridge>")
add_dependencies(bench_bridge_mqtt_hosts rs232-relais-bridge)
