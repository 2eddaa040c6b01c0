/*
 * Defines the analysis's process-wide buffers and the two tables of tone bins. The buffers have
 * static storage, so they start at zero and keep their contents between uses; code that uses them
 * shares a single set.
 */
#include "analysis/work_areas.h"

float tmpbuf[ombrel::kToneLength];
float tmpbuf_y[ombrel::kToneLength];
float DcRemove_d[ombrel::kDcStateSize];

// About a twelfth of an octave apart, consecutive at the low end; the
// values follow no closed rule.
const int ToneTest_FftBins[ombrel::kToneCount] = {
    10,  11,  12,   13,   14,   15,   16,   17,   18,   19,   20,   21,   23,   24,   25,   27,   28,   30,  32,
    34,  36,  38,   41,   43,   46,   48,   51,   54,   58,   61,   65,   69,   73,   77,   82,   86,   92,  97,
    103, 109, 116,  123,  130,  138,  146,  155,  164,  174,  184,  195,  207,  219,  232,  246,  260,  276, 292,
    310, 328, 348,  369,  391,  414,  439,  465,  492,  522,  553,  586,  621,  658,  697,  738,  782,  829, 878,
    931, 986, 1045, 1107, 1173, 1243, 1317, 1395, 1478, 1566, 1660, 1758, 1863, 1974, 2092, 2216, 2348, 2488};

// Entry i is three times ToneTest_FftBins[i]: 10 gives 30 and 1317 gives 3951. The list stops
// there because the next tone, 1395, would need bin 4185, beyond the last bin, 4095. A change to
// either table must keep this pairing.
const int ToneTest_FftBinsThird[ombrel::kThirdToneCount] = {
    30,   33,   36,   39,   42,   45,   48,   51,   54,   57,   60,   63,   69,   72,   75,   81,   84,
    90,   96,   102,  108,  114,  123,  129,  138,  144,  153,  162,  174,  183,  195,  207,  219,  231,
    246,  258,  276,  291,  309,  327,  348,  369,  390,  414,  438,  465,  492,  522,  552,  585,  621,
    657,  696,  738,  780,  828,  876,  930,  984,  1044, 1107, 1173, 1242, 1317, 1395, 1476, 1566, 1659,
    1758, 1863, 1974, 2091, 2214, 2346, 2487, 2634, 2793, 2958, 3135, 3321, 3519, 3729, 3951};

float ToneTestOutputLevels[ombrel::kToneCount];
// Shares its index with the fundamental levels, for the first tones only.
float ToneTestOutputLevelsThird[ombrel::kThirdToneCount];
float g1GainsDb[ombrel::kToneCount];

float G1IR[ombrel::kFullCircle];
float G2IR[ombrel::kFullCircle];

float NamFirG1[ombrel::kFirLength];
float NamFirG2[ombrel::kFirLength];
