/*
 * Applies the card's fixed line settings to a port without opening it; SetControlWindowLine then
 * adds the device name, the one setting SetCardLine leaves alone.
 */
#include "CardLine.h"

#include "comms/Comms.h"

void SetCardLine(TComPort& Port) {
    Port.SetBaudRate(br1200);
    Port.SetParity(prNone);
    Port.SetStopBits(sbOneStopBit);
    Port.SetFlowControl(fcNone);
    Port.SetDataBits(8);
    Port.SetEvents({evRxChar});
    Port.SetEnableDTR(true);
    Port.SetWriteBufSize(2048);
    Port.SetReadBufSize(2048);
}

void SetControlWindowLine(TComPort& Port, const std::string& Device) {
    SetCardLine(Port);
    Port.SetDeviceName(Device);
}
