# The in-memory platform layer (memnet.cpp) under one harness: the linker's --wrap sends the
# library's calls of these platform functions to memnet's stand-ins. Used by the fuzz build and
# by the corpus replay of the regular builds.
set(KVNET_MEMNET_WRAPPED
    _ZN6kvplat10SocketOpenEv
    _ZN6kvplat12SocketAcceptEi
    _ZN6kvplat13SocketConnectEiRKNS_7AddressE
    _ZN6kvplat11SocketCloseEi
    _ZN6kvplat14SocketShutdownEii
    _ZN6kvplat10SocketSendEiPKvi
    _ZN6kvplat16SocketSendPiecesEiPKNS_9SendPieceEi
    _ZN6kvplat10SocketRecvEiPvi
    _ZN6kvplat15SocketSetOptionEiiiPKvi
    _ZN6kvplat15SocketGetOptionEiiiPvPi
    _ZN6kvplat17SocketSetBlockingEib
    _ZN6kvplat18SocketPendingErrorEi
    _ZN6kvplat17SocketSetTimeoutsEiii
    _ZN6kvplat15SocketSetLingerEiRKNS_6LingerE
    _ZN6kvplat15SocketGetLingerEiRNS_6LingerE
    _ZN6kvplat17SocketPeerAddressEiRNS_7AddressE
    _ZN6kvplat18SocketLocalAddressEiRNS_7AddressE
    _ZN6kvplat14SocketPeerNameEiPvPi
    _ZN6kvplat15SocketLocalNameEiPvPi
    _ZN6kvplat17SocketTcpLinkInfoEiRNS_11TcpLinkInfoE
    _ZN6kvplat18SocketWaitWritableEii
    _ZN6kvplat18SocketWaitReadableEii
    _ZN6kvplat10WakeupOpenEv
    _ZN6kvplat12WakeupSignalEi
    _ZN6kvplat11WakeupDrainEi
    _ZN6kvplat11WakeupCloseEi
    _ZN6kvplat12ReadySetOpenEv
    _ZN6kvplat13ReadySetCloseEi
    _ZN6kvplat11ReadySetAddEiis
    _ZN6kvplat14ReadySetModifyEiis
    _ZN6kvplat14ReadySetRemoveEii
    _ZN6kvplat12ReadySetWaitEiPNS_9PollEntryEii
    _ZN6kvplat9TickCountEv)

function(kvnet_use_memnet target)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/memnet.cpp)
    foreach(symbol ${KVNET_MEMNET_WRAPPED})
        target_link_options(${target} PRIVATE "LINKER:--wrap=${symbol}")
    endforeach()
endfunction()

# The harnesses that run over it.
set(KVNET_MEMNET_HARNESSES tcpengine_fuzz)
