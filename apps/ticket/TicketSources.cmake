# The files of the ticket module, for the programs' build and the fuzz build alike.
set(MERVALOX_TICKET_DIR ${CMAKE_CURRENT_LIST_DIR})
set(MERVALOX_TICKET_SOURCES
  ${MERVALOX_TICKET_DIR}/TicketRules.cpp ${MERVALOX_TICKET_DIR}/TicketText.cpp
  ${MERVALOX_TICKET_DIR}/TicketPages.cpp ${MERVALOX_TICKET_DIR}/TicketMedia.cpp
  ${MERVALOX_TICKET_DIR}/TicketLayout.cpp ${MERVALOX_TICKET_DIR}/TicketFinishing.cpp
  ${MERVALOX_TICKET_DIR}/JdfWriter.cpp ${MERVALOX_TICKET_DIR}/JdfTicketEncoder.cpp
  ${MERVALOX_TICKET_DIR}/DocumentUri.cpp)
