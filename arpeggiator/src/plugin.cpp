// The plug-in "Ketra Marrow Arpeggiator": one module kind, the arpeggiator.
#include "arpeggiator_module.h"

FRAME_PLUGIN(arpeggiator::ArpeggiatorModule, "Ketra Marrow Arp",
             "Ketra Marrow Arpeggiator\n"
             "Plays the held notes one at a time on each gate pulse,\n"
             "in Up, Down, Random1 or Random2 order.\n"
             "Pulse Out marks the end of every cycle.\n"
             "\n"
             "Basic Arpeggiator");
