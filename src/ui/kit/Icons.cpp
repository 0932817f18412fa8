/*
 * Keeps each icon's drawing as path text on a 24-unit grid and turns it into painter paths. The
 * first call that needs the parsed drawings builds one shared table, which doesn't change
 * afterwards; lookups by name read the text entries directly. To draw, a kind's operations are
 * scaled into a square of the tier's size, then stroked and filled in one colour. The widget holds
 * a kind, a tier and perhaps a colour, and hands them to the same paint function. A kind's number
 * is its index throughout, so the enum and the entries must keep the same order.
 */
#include "ui/kit/Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <array>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// One icon as text. Both lists hold command letters, each followed by its absolute coordinates,
// all separated by spaces: m and l take one point, c takes three, z none. A list without commands
// draws nothing, so an icon can have a stroke, a fill or both. Where a text is broken over several
// literals, the break needs a space on one side, because the compiler joins the pieces as they
// stand and "11" next to "l" would become one token.
struct Source {
    // A view of a literal that lives as long as the program, so nothing has to own the characters.
    QStringView name;
    const char* stroke;
    const char* fill;
};

// In declaration order of VelmoraIconKind. Circles are four quarter curves from their rightmost point with
// controls 0.552 r from the quadrant points; a dot is a stroked segment 0.01 long, round with the round cap.
const Source sources[] = {
    {u"mic",
     "m 12 2 l 12 2 c 14.21 2 16 3.79 16 6 l 16 11 c 16 13.21 14.21 15 12 15 l 12 15 c 9.79 15 8 13.21 8 11 "
     "l 8 6 c 8 3.79 9.79 2 12 2 z m 5 10.5 l 5 12 c 5 15.87 8.13 19 12 19 c 15.87 19 19 15.87 19 12 l 19 "
     "10.5 m 12 19 l 12 22",
     ""},
    {u"micFill",
     "m 5 10.5 l 5 12 c 5 15.87 8.13 19 12 19 c 15.87 19 19 15.87 19 12 l 19 10.5 m 12 19 l 12 22",
     "m 12 2 l 12 2 c 14.21 2 16 3.79 16 6 l 16 11 c 16 13.21 14.21 15 12 15 l 12 15 c 9.79 15 8 13.21 8 11 "
     "l 8 6 c 8 3.79 9.79 2 12 2 z"},
    {u"pause", "",
     "m 7.9 4.5 l 8.9 4.5 c 9.67 4.5 10.3 5.13 10.3 5.9 l 10.3 18.1 c 10.3 18.87 9.67 19.5 8.9 19.5 l 7.9 "
     "19.5 c 7.13 19.5 6.5 18.87 6.5 18.1 l 6.5 5.9 c 6.5 5.13 7.13 4.5 7.9 4.5 z m 15.1 4.5 l 16.1 4.5 c "
     "16.87 4.5 17.5 5.13 17.5 5.9 l 17.5 18.1 c 17.5 18.87 16.87 19.5 16.1 19.5 l 15.1 19.5 c 14.33 19.5 "
     "13.7 18.87 13.7 18.1 l 13.7 5.9 c 13.7 5.13 14.33 4.5 15.1 4.5 z"},
    {u"returnKey", "m 19 6 l 19 11 c 19 12.66 17.66 14 16 14 l 6 14 m 10 10 l 6 14 l 10 18", ""},
    {u"delete",
     "m 3 12 l 8 5.5 l 18 5.5 c 19.66 5.5 21 6.84 21 8.5 l 21 15.5 c 21 17.16 19.66 18.5 18 18.5 l 8 18.5 z "
     "m 11 9.5 l 16 14.5 m 16 9.5 l 11 14.5",
     ""},
    {u"collapse", "m 4 4 l 10 10 m 10 5.5 l 10 10 l 5.5 10 m 20 20 l 14 14 m 14 18.5 l 14 14 l 18.5 14", ""},
    {u"expand", "m 10 10 l 4 4 m 4 8.5 l 4 4 l 8.5 4 m 14 14 l 20 20 m 20 15.5 l 20 20 l 15.5 20", ""},
    {u"close", "m 6 6 l 18 18 m 18 6 l 6 18", ""},
    {u"check", "m 5 12.5 l 9.5 17 l 19 7.5", ""},
    {u"plus", "m 12 5 l 12 19 m 5 12 l 19 12", ""},
    {u"more", "",
     "m 7 12 c 7 12.83 6.33 13.5 5.5 13.5 c 4.67 13.5 4 12.83 4 12 c 4 11.17 4.67 10.5 5.5 10.5 c 6.33 10.5 "
     "7 11.17 7 12 z m 13.5 12 c 13.5 12.83 12.83 13.5 12 13.5 c 11.17 13.5 10.5 12.83 10.5 12 c 10.5 11.17 "
     "11.17 10.5 12 10.5 c 12.83 10.5 13.5 11.17 13.5 12 z m 20 12 c 20 12.83 19.33 13.5 18.5 13.5 c 17.67 "
     "13.5 17 12.83 17 12 c 17 11.17 17.67 10.5 18.5 10.5 c 19.33 10.5 20 11.17 20 12 z"},
    {u"settings",
     "m 4 7 l 13 7 m 17 7 l 20 7 m 17 7 c 17 8.1 16.1 9 15 9 c 13.9 9 13 8.1 13 7 c 13 5.9 13.9 5 15 5 c "
     "16.1 5 17 5.9 17 7 z m 4 17 l 7 17 m 11 17 l 20 17 m 11 17 c 11 18.1 10.1 19 9 19 c 7.9 19 7 18.1 7 17 "
     "c 7 15.9 7.9 15 9 15 c 10.1 15 11 15.9 11 17 z",
     ""},
    {u"search",
     "m 17.5 11 c 17.5 14.59 14.59 17.5 11 17.5 c 7.41 17.5 4.5 14.59 4.5 11 c 4.5 7.41 7.41 4.5 11 4.5 c "
     "14.59 4.5 17.5 7.41 17.5 11 z m 20 20 l 15.6 15.6",
     ""},
    {u"trash",
     "m 4 6.5 l 20 6.5 m 9.5 6.5 l 9.5 4.5 l 14.5 4.5 l 14.5 6.5 m 6 6.5 l 7.2 19 c 7.3 19.8 7.8 20.5 8.7 "
     "20.5 l 15.3 20.5 c 16.2 20.5 16.7 19.8 16.8 19 l 18 6.5 m 10 10.5 l 10 16.5 m 14 10.5 l 14 16.5",
     ""},
    {u"warning", "m 12 4 l 21.5 20.5 l 2.5 20.5 z m 12 10 l 12 14.5 m 12 17.6 l 12 17.61", ""},
    {u"chevronRight", "m 9 5 l 16 12 l 9 19", ""},
    {u"chevronDown", "m 5 9 l 12 16 l 19 9", ""},
    {u"chevronUp", "m 5 15 l 12 8 l 19 15", ""},
    {u"arrowLeft", "m 19 12 l 5 12 m 11 6 l 5 12 l 11 18", ""},
    {u"arrowRight", "m 5 12 l 19 12 m 13 6 l 19 12 l 13 18", ""},
    {u"keyboard",
     "m 5 5.5 l 19 5.5 c 20.38 5.5 21.5 6.62 21.5 8 l 21.5 16 c 21.5 17.38 20.38 18.5 19 18.5 l 5 18.5 c "
     "3.62 18.5 2.5 17.38 2.5 16 l 2.5 8 c 2.5 6.62 3.62 5.5 5 5.5 z m 6.5 9.5 l 6.5 9.51 m 10 9.5 l 10 9.51 "
     "m 14 9.5 l 14 9.51 m 17.5 9.5 l 17.5 9.51 m 6.5 12.5 l 6.5 12.51 m 17.5 12.5 l 17.5 12.51 m 8 15.5 l "
     "16 15.5",
     ""},
    {u"globe",
     "m 21 12 c 21 16.97 16.97 21 12 21 c 7.03 21 3 16.97 3 12 c 3 7.03 7.03 3 12 3 c 16.97 3 21 7.03 21 12 "
     "z m 3 12 l 21 12 m 12 3 c 14.5 5.5 15.5 8.7 15.5 12 c 15.5 15.3 14.5 18.5 12 21 c 9.5 18.5 8.5 15.3 "
     "8.5 12 c 8.5 8.7 9.5 5.5 12 3 z",
     ""},
    {u"grid",
     "m 5.5 4 l 9 4 c 9.83 4 10.5 4.67 10.5 5.5 l 10.5 9 c 10.5 9.83 9.83 10.5 9 10.5 l 5.5 10.5 c 4.67 10.5 "
     "4 9.83 4 9 l 4 5.5 c 4 4.67 4.67 4 5.5 4 z m 15 4 l 18.5 4 c 19.33 4 20 4.67 20 5.5 l 20 9 c 20 9.83 "
     "19.33 10.5 18.5 10.5 l 15 10.5 c 14.17 10.5 13.5 9.83 13.5 9 l 13.5 5.5 c 13.5 4.67 14.17 4 15 4 z m "
     "5.5 13.5 l 9 13.5 c 9.83 13.5 10.5 14.17 10.5 15 l 10.5 18.5 c 10.5 19.33 9.83 20 9 20 l 5.5 20 c 4.67 "
     "20 4 19.33 4 18.5 l 4 15 c 4 14.17 4.67 13.5 5.5 13.5 z m 15 13.5 l 18.5 13.5 c 19.33 13.5 20 14.17 20 "
     "15 l 20 18.5 c 20 19.33 19.33 20 18.5 20 l 15 20 c 14.17 20 13.5 19.33 13.5 18.5 l 13.5 15 c 13.5 "
     "14.17 14.17 13.5 15 13.5 z",
     ""},
    {u"wave", "m 4 10 l 4 14 m 8 6.5 l 8 17.5 m 12 3 l 12 21 m 16 6.5 l 16 17.5 m 20 10 l 20 14", ""},
    {u"undo",
     "m 9 5 l 4.5 9.5 l 9 14 m 4.5 9.5 l 14.5 9.5 c 17.54 9.5 20 11.96 20 15 c 20 18.04 17.54 20.5 14.5 20.5 "
     "l 11 20.5",
     ""},
    {u"redo",
     "m 15 5 l 19.5 9.5 l 15 14 m 19.5 9.5 l 9.5 9.5 c 6.46 9.5 4 11.96 4 15 c 4 18.04 6.46 20.5 9.5 20.5 l "
     "13 20.5",
     ""},
    {u"copy",
     "m 10 8 l 18 8 c 19.1 8 20 8.9 20 10 l 20 18 c 20 19.1 19.1 20 18 20 l 10 20 c 8.9 20 8 19.1 8 18 l 8 "
     "10 c 8 8.9 8.9 8 10 8 z m 16 8 l 16 6 c 16 4.9 15.1 4 14 4 l 6 4 c 4.9 4 4 4.9 4 6 l 4 14 c 4 15.1 4.9 "
     "16 6 16 l 8 16",
     ""},
    {u"paste",
     "m 7 4.5 l 17 4.5 c 18.1 4.5 19 5.4 19 6.5 l 19 19 c 19 20.1 18.1 21 17 21 l 7 21 c 5.9 21 5 20.1 5 19 "
     "l 5 6.5 c 5 5.4 5.9 4.5 7 4.5 z m 10 3 l 14 3 c 14.55 3 15 3.45 15 4 l 15 5.5 c 15 6.05 14.55 6.5 14 "
     "6.5 l 10 6.5 c 9.45 6.5 9 6.05 9 5.5 l 9 4 c 9 3.45 9.45 3 10 3 z m 9 11 l 15 11 m 9 15 l 13 15",
     ""},
    {u"cut",
     "m 9.5 17.5 c 9.5 18.88 8.38 20 7 20 c 5.62 20 4.5 18.88 4.5 17.5 c 4.5 16.12 5.62 15 7 15 c 8.38 15 "
     "9.5 16.12 9.5 17.5 z m 19.5 17.5 c 19.5 18.88 18.38 20 17 20 c 15.62 20 14.5 18.88 14.5 17.5 c 14.5 "
     "16.12 15.62 15 17 15 c 18.38 15 19.5 16.12 19.5 17.5 z m 8.8 15.7 l 17 4 m 15.2 15.7 l 7 4",
     ""},
    {u"upload",
     "m 12 15 l 12 4 m 7.5 8.5 l 12 4 l 16.5 8.5 m 4 14 l 4 18 c 4 19.1 4.9 20 6 20 l 18 20 c 19.1 20 20 "
     "19.1 20 18 l 20 14",
     ""},
    {u"dpad",
     "m 9.5 3 l 14.5 3 l 14.5 9.5 l 21 9.5 l 21 14.5 l 14.5 14.5 l 14.5 21 l 9.5 21 l 9.5 14.5 l 3 14.5 l 3 "
     "9.5 l 9.5 9.5 z m 11 6.5 l 12 5.5 l 13 6.5 m 11 17.5 l 12 18.5 l 13 17.5 m 6.5 11 l 5.5 12 l 6.5 13 m "
     "17.5 11 l 18.5 12 l 17.5 13",
     ""},
    {u"shift", "m 12 4 l 20 13 l 15 13 l 15 19 l 9 19 l 9 13 l 4 13 z", ""},
    {u"shiftFill", "", "m 12 4 l 20 13 l 15 13 l 15 19 l 9 19 l 9 13 l 4 13 z"},
    {u"caps", "m 9 20.5 l 15 20.5", "m 12 3.5 l 20 12 l 15 12 l 15 17 l 9 17 l 9 12 l 4 12 z"},
    {u"translate",
     "m 3 5.5 l 12 5.5 m 7.5 3.5 l 7.5 5.5 m 10 5.5 c 9 9.5 6.5 12.5 3.5 14 m 5.5 8.5 c 6.5 10.5 8.5 12.5 11 "
     "13.5 m 12 21 l 16.5 10 l 21 21 m 13.6 17.5 l 19.4 17.5",
     ""},
    {u"arrowUp", "m 12 19 l 12 5 m 6 11 l 12 5 l 18 11", ""},
    {u"arrowDown", "m 12 5 l 12 19 m 6 13 l 12 19 l 18 13", ""},
    {u"stop", "",
     "m 8.5 6 l 15.5 6 c 16.88 6 18 7.12 18 8.5 l 18 15.5 c 18 16.88 16.88 18 15.5 18 l 8.5 18 c 7.12 18 6 "
     "16.88 6 15.5 l 6 8.5 c 6 7.12 7.12 6 8.5 6 z"},
    {u"play", "m 8 5.5 l 8 18.5 l 18.5 12 z", ""},
    {u"star",
     "m 12 3.6 l 14.35 9.36 l 20.56 9.82 l 15.8 13.84 l 17.29 19.88 l 12 16.6 l 6.71 19.88 l 8.2 13.84 l "
     "3.44 9.82 l 9.65 9.36 z",
     ""},
    {u"attach",
     "m 20 11.5 l 12.5 19 c 10.6 20.9 7.4 20.9 5.5 19 c 3.6 17.1 3.6 13.9 5.5 12 l 13 4.5 c 14.4 3.1 16.6 "
     "3.1 18 4.5 c 19.4 5.9 19.4 8.1 18 9.5 l 10.6 16.9 c 9.9 17.6 8.8 17.6 8.1 16.9 c 7.4 16.2 7.4 15.1 8.1 "
     "14.4 l 15 7.5",
     ""},
    {u"sparkle", "m 12 3 c 12 8 13 11 21 12 c 13 13 12 16 12 21 c 12 16 11 13 3 12 c 11 11 12 8 12 3 z", ""},
    {u"edit",
     "m 4 20 l 4.5 16 l 15.5 5 c 16.3 4.2 17.7 4.2 18.5 5 l 19 5.5 c 19.8 6.3 19.8 7.7 19 8.5 l 8 19.5 z m "
     "13.5 7 l 17 10.5",
     ""},
    {u"report",
     "m 6 4 l 18 4 c 19.66 4 21 5.34 21 7 l 21 14 c 21 15.66 19.66 17 18 17 l 10 17 l 6 20.5 l 6 17 c 4.34 "
     "17 3 15.66 3 14 l 3 7 c 3 5.34 4.34 4 6 4 z m 12 7.5 l 12 11 m 12 13.5 l 12 13.51",
     ""},
    {u"chat",
     "m 6 4 l 18 4 c 19.66 4 21 5.34 21 7 l 21 14 c 21 15.66 19.66 17 18 17 l 10 17 l 6 20.5 l 6 17 c 4.34 "
     "17 3 15.66 3 14 l 3 7 c 3 5.34 4.34 4 6 4 z",
     ""},
    {u"code", "m 8.5 7 l 3.5 12 l 8.5 17 m 15.5 7 l 20.5 12 l 15.5 17", ""},
    {u"git",
     "m 8.5 5.5 c 8.5 6.88 7.38 8 6 8 c 4.62 8 3.5 6.88 3.5 5.5 c 3.5 4.12 4.62 3 6 3 c 7.38 3 8.5 4.12 8.5 "
     "5.5 z m 8.5 18.5 c 8.5 19.88 7.38 21 6 21 c 4.62 21 3.5 19.88 3.5 18.5 c 3.5 17.12 4.62 16 6 16 c 7.38 "
     "16 8.5 17.12 8.5 18.5 z m 20.5 8 c 20.5 9.38 19.38 10.5 18 10.5 c 16.62 10.5 15.5 9.38 15.5 8 c 15.5 "
     "6.62 16.62 5.5 18 5.5 c 19.38 5.5 20.5 6.62 20.5 8 z m 6 8 l 6 16 m 18 10.5 c 18 14 14 15 8.3 17",
     ""},
    {u"server",
     "m 5.5 4 l 18.5 4 c 19.6 4 20.5 4.9 20.5 6 l 20.5 9 c 20.5 10.1 19.6 11 18.5 11 l 5.5 11 c 4.4 11 3.5 "
     "10.1 3.5 9 l 3.5 6 c 3.5 4.9 4.4 4 5.5 4 z m 5.5 13 l 18.5 13 c 19.6 13 20.5 13.9 20.5 15 l 20.5 18 c "
     "20.5 19.1 19.6 20 18.5 20 l 5.5 20 c 4.4 20 3.5 19.1 3.5 18 l 3.5 15 c 3.5 13.9 4.4 13 5.5 13 z m 7 "
     "7.5 l 7 7.51 m 7 16.5 l 7 16.51",
     ""},
    {u"panes",
     "m 6 3.5 l 18 3.5 c 19.38 3.5 20.5 4.62 20.5 6 l 20.5 18 c 20.5 19.38 19.38 20.5 18 20.5 l 6 20.5 c "
     "4.62 20.5 3.5 19.38 3.5 18 l 3.5 6 c 3.5 4.62 4.62 3.5 6 3.5 z m 12 3.5 l 12 20.5 m 3.5 12 l 20.5 12",
     ""},
    {u"ctrl", "m 6 14 l 12 8 l 18 14", ""},
    {u"command",
     "m 9 9 l 15 9 l 15 15 l 9 15 z m 9 9 l 9 6.5 c 9 5.12 7.88 4 6.5 4 c 5.12 4 4 5.12 4 6.5 c 4 7.88 5.12 "
     "9 6.5 9 l 9 9 m 15 9 l 17.5 9 c 18.88 9 20 7.88 20 6.5 c 20 5.12 18.88 4 17.5 4 c 16.12 4 15 5.12 15 "
     "6.5 l 15 9 m 15 15 l 15 17.5 c 15 18.88 16.12 20 17.5 20 c 18.88 20 20 18.88 20 17.5 c 20 16.12 18.88 "
     "15 17.5 15 l 15 15 m 9 15 l 6.5 15 c 5.12 15 4 16.12 4 17.5 c 4 18.88 5.12 20 6.5 20 c 7.88 20 9 18.88 "
     "9 17.5 l 9 15",
     ""},
    {u"textCursor",
     "m 12 5 l 12 19 m 9 4 c 10.5 4 11.5 4.5 12 5 c 12.5 4.5 13.5 4 15 4 m 9 20 c 10.5 20 11.5 19.5 12 19 c "
     "12.5 19.5 13.5 20 15 20",
     ""},
    {u"keyboardHide",
     "m 5 3.5 l 19 3.5 c 20.1 3.5 21 4.4 21 5.5 l 21 12.5 c 21 13.6 20.1 14.5 19 14.5 l 5 14.5 c 3.9 14.5 3 "
     "13.6 3 12.5 l 3 5.5 c 3 4.4 3.9 3.5 5 3.5 z m 7 7 l 7 7.01 m 10.3 7 l 10.3 7.01 m 13.7 7 l 13.7 7.01 m "
     "17 7 l 17 7.01 m 8.5 11 l 15.5 11 m 9 18 l 12 21 l 15 18",
     ""},
    {u"folder",
     "m 3 7 c 3 5.9 3.9 5 5 5 l 9.5 5 l 11.5 7.5 l 19 7.5 c 20.1 7.5 21 8.4 21 9.5 l 21 17 c 21 18.1 20.1 19 "
     "19 19 l 5 19 c 3.9 19 3 18.1 3 17 z",
     ""},
    {u"doc",
     "m 14 3 l 7 3 c 5.9 3 5 3.9 5 5 l 5 19 c 5 20.1 5.9 21 7 21 l 17 21 c 18.1 21 19 20.1 19 19 l 19 8 z m "
     "14 3 l 14 8 l 19 8 m 9 13 l 15 13 m 9 17 l 15 17",
     ""},
    {u"image",
     "m 5.5 4 l 18.5 4 c 19.88 4 21 5.12 21 6.5 l 21 17.5 c 21 18.88 19.88 20 18.5 20 l 5.5 20 c 4.12 20 3 "
     "18.88 3 17.5 l 3 6.5 c 3 5.12 4.12 4 5.5 4 z m 10.3 9.5 c 10.3 10.49 9.49 11.3 8.5 11.3 c 7.51 11.3 "
     "6.7 10.49 6.7 9.5 c 6.7 8.51 7.51 7.7 8.5 7.7 c 9.49 7.7 10.3 8.51 10.3 9.5 z m 3 17 l 8.5 12 l 12.5 "
     "15.5 l 15.5 13 l 21 18",
     ""},
    {u"home",
     "m 3.5 11 l 12 3.5 l 20.5 11 m 5.5 9.5 l 5.5 20 l 18.5 20 l 18.5 9.5 m 10 20 l 10 14.5 l 14 14.5 l 14 "
     "20",
     ""},
    {u"history",
     "m 21 12 c 21 16.97 16.97 21 12 21 c 7.03 21 3 16.97 3 12 c 3 7.03 7.03 3 12 3 c 16.97 3 21 7.03 21 12 "
     "z m 12 7 l 12 12 l 15 14",
     ""},
    {u"dictionary",
     "m 12 6.5 c 10 5 7 4.5 3.5 5 l 3.5 18.5 c 7 18 10 18.5 12 20 c 14 18.5 17 18 20.5 18.5 l 20.5 5 c 17 "
     "4.5 14 5 12 6.5 z m 12 6.5 l 12 20",
     ""},
    {u"terminal",
     "m 5.5 4 l 18.5 4 c 19.88 4 21 5.12 21 6.5 l 21 17.5 c 21 18.88 19.88 20 18.5 20 l 5.5 20 c 4.12 20 3 "
     "18.88 3 17.5 l 3 6.5 c 3 5.12 4.12 4 5.5 4 z m 7 9 l 10 12 l 7 15 m 12.5 15 l 17 15",
     ""},
    {u"account",
     "m 15.5 8.5 c 15.5 10.43 13.93 12 12 12 c 10.07 12 8.5 10.43 8.5 8.5 c 8.5 6.57 10.07 5 12 5 c 13.93 5 "
     "15.5 6.57 15.5 8.5 z m 5 20 c 5 16.5 8 14 12 14 c 16 14 19 16.5 19 20",
     ""},
};

// Taken from the entries, not from the enum, so nothing here checks that the two agree. A new kind
// needs its entry at the same position as its enum case: `delete_` is case 4 and "delete" is entry
// 4. An entry put elsewhere would shift the drawings and names of the kinds after it.
constexpr int kindCount = int(std::size(sources));

// The parsed form of the entries as three parallel arrays, each indexed by the kind's number. The
// operation lists differ in length, hence vectors inside the fixed arrays.
struct Table {
    std::array<VelmoraIconKind, kindCount> kinds;
    std::array<std::vector<VelmoraIcons::Op>, kindCount> stroke;
    std::array<std::vector<VelmoraIcons::Op>, kindCount> fill;
};

// Reads one path text from left to right: a command letter decides how many of the next tokens are
// its numbers. "m 5 12.5 l 9.5 17 l 19 7.5" has nine tokens and gives three operations: m with 5
// and 12.5, l with 9.5 and 17, l with 19 and 7.5. The letter has to be repeated for each
// operation, as a number in its place would be taken for a command.
std::vector<VelmoraIcons::Op> parse(const char* text) {
    using Op = VelmoraIcons::Op;
    std::vector<Op> ops;
    const QList<QByteArray> tokens = QByteArray(text).split(' ');
    // There is no step in the loop header because the body moves `i` itself, past the command and
    // then past each number it takes.
    for (qsizetype i = 0; i < tokens.size();) {
        const QByteArray& t = tokens[i++];
        // Splitting an empty text still gives one empty token, and doubled spaces give some too.
        // Skipping them makes an empty text an empty list and keeps `front()` off an empty array.
        if (t.isEmpty()) {
            continue;
        }
        // Starts as a close with all six numbers at zero, so the slots a shorter command doesn't
        // use have a defined value.
        Op op{Op::Type::z, {}};
        int count = 0;
        switch (t.front()) {
        case 'm':
            op.type = Op::Type::m;
            count = 2;
            break;
        case 'l':
            op.type = Op::Type::l;
            count = 2;
            break;
        case 'c':
            op.type = Op::Type::c;
            count = 6;
            break;
        // A z ends up here and keeps the type and the count of 0 set above. Any other unlisted
        // first character does the same and so also becomes a close.
        default:
            break;
        }
        // The second condition stops at the end of a text that is short of numbers; the remaining
        // slots stay 0. `toFloat` reads a decimal point whatever the user's locale is, and gives 0
        // for a token that isn't a number.
        for (int k = 0; k < count && i < tokens.size(); ++k) {
            op.v[k] = tokens[i++].toFloat();
        }
        ops.push_back(op);
    }
    return ops;
}

// Gives the one parsed table. It is a local static, so the texts are parsed on the first call and
// the language guarantees a single build even if several threads arrive together. The spans handed
// out further down point into it, which is why it must stay unchanged once built.
const Table& table() {
    static const Table built = [] {
        Table t;
        for (int i = 0; i < kindCount; ++i) {
            // The loop index becomes the kind itself, which holds because the enum counts from 0
            // without gaps.
            t.kinds[i] = VelmoraIconKind(i);
            t.stroke[i] = parse(sources[i].stroke);
            t.fill[i] = parse(sources[i].fill);
        }
        return t;
    }();
    return built;
}

// Replays the operations into a path, mapping grid units to the rectangle. In a 20 by 20 rectangle
// at (10, 10) the scale is 20 / 24, so the grid's centre (12, 12) lands on (20, 20). An empty list
// gives an empty path.
QPainterPath build(std::span<const VelmoraIcons::Op> ops, const QRectF& rect) {
    using Type = VelmoraIcons::Op::Type;
    QPainterPath path;
    // The shorter side sets one scale for both axes, so the drawing keeps its proportions. In a 48
    // by 24 rectangle the scale is 1 and the right half stays free.
    const double s = std::min(rect.width(), rect.height()) / 24.0;
    const auto at = [&](float x, float y) {
        return QPointF(rect.left() + x * s, rect.top() + y * s);
    };
    for (const VelmoraIcons::Op& op : ops) {
        switch (op.type) {
        case Type::m:
            path.moveTo(at(op.v[0], op.v[1]));
            break;
        case Type::l:
            path.lineTo(at(op.v[0], op.v[1]));
            break;
        case Type::c:
            // The numbers are in the order `cubicTo` expects: first control, second control, end
            // point. The curve starts where the previous operation ended.
            path.cubicTo(at(op.v[0], op.v[1]), at(op.v[2], op.v[3]), at(op.v[4], op.v[5]));
            break;
        case Type::z:
            // Joins the shape's end to its start, so a stroke has a proper join there instead of
            // two caps. In the entries a z is either the last command or followed by an m, so the
            // next shape sets its own start.
            path.closeSubpath();
            break;
        }
    }
    return path;
}

} // namespace

namespace VelmoraIcons {

// The span refers to the shared table's array, so it costs no copy and remains valid after the
// call.
std::span<const VelmoraIconKind> allCases() {
    return table().kinds;
}

// Reads the text entries without building the table. A number outside the entries gives a null
// string instead of reading past them.
QString rawValue(VelmoraIconKind kind) {
    const int i = int(kind);
    return i >= 0 && i < kindCount ? sources[i].name.toString() : QString();
}

// Goes through the entries in order and returns the first match, whose index is the kind. "delete"
// gives `delete_`; "Delete" and "delete_" give nothing.
std::optional<VelmoraIconKind> kindFromRawValue(const QString& raw) {
    for (int i = 0; i < kindCount; ++i) {
        if (sources[i].name == raw) {
            return VelmoraIconKind(i);
        }
    }
    return std::nullopt;
}

// The index isn't checked here, unlike in `rawValue`, so `kind` has to be one of the enum's cases.
// The span stays valid because the table's lists don't change after they are built.
std::span<const Op> strokeOps(VelmoraIconKind kind) {
    return table().stroke[size_t(kind)];
}

// The same precondition and lifetime as for the stroke list. For a kind that is only stroked the
// span is empty.
std::span<const Op> fillOps(VelmoraIconKind kind) {
    return table().fill[size_t(kind)];
}

QPainterPath strokePath(VelmoraIconKind kind, const QRectF& rect) {
    return build(strokeOps(kind), rect);
}

QPainterPath fillPath(VelmoraIconKind kind, const QRectF& rect) {
    return build(fillOps(kind), rect);
}

double size(VelmoraIconTier tier) {
    switch (tier) {
    case VelmoraIconTier::s:
        return 16;
    case VelmoraIconTier::m:
        return 20;
    // Leaves the switch for the return below it, so the function has a result on every path and 24
    // is also the answer for a value outside the enum.
    case VelmoraIconTier::l:
        break;
    }
    return 24;
}

// The base width is in grid units and shrinks with the icon: s gives 2.0 × 16 / 24 = 1.33, m gives
// 1.8 × 20 / 24 = 1.5 and l stays at 1.8. With 1.8 as its base, s would come out at only 1.2.
double strokeWidth(VelmoraIconTier tier) {
    const double base = tier == VelmoraIconTier::s ? 2.0 : 1.8;
    return base * size(tier) / 24.0;
}

// Draws both lists of the kind, the stroke first and the fill over it, in the same colour. A kind
// without one of them passes an empty path there, which draws nothing, so no case distinction is
// needed.
void paint(QPainter& painter, VelmoraIconKind kind, VelmoraIconTier tier, const QPointF& origin,
           const QColor& color) {
    const double side = size(tier);
    const QRectF square(origin, QSizeF(side, side));
    // The render hint set next would otherwise stay on for whatever the caller draws afterwards.
    // The pen and the fill colour are passed with each call, so the painter's own pen and brush
    // aren't touched.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The round cap matters for more than looks: the dots in the entries are segments 0.01 long
    // and would hardly show with flat ends.
    QPen pen(color, strokeWidth(tier), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    pen.setMiterLimit(10);
    painter.strokePath(strokePath(kind, square), pen);
    QPainterPath fill = fillPath(kind, square);
    // A path starts with the odd-even rule, which leaves a hole where two shapes overlap. With
    // winding, overlapping shapes drawn in the same direction stay solid.
    fill.setFillRule(Qt::WindingFill);
    painter.fillPath(fill, color);
    painter.restore();
}

} // namespace VelmoraIcons

// The tier can't be changed later, so the size is fixed once here. The tier sizes 16, 20 and 24
// are whole numbers, and the conversion to int loses nothing.
VelmoraIcon::VelmoraIcon(VelmoraIconKind kind, VelmoraIconTier tier, QWidget* parent)
    : QWidget(parent)
    , m_kind(kind)
    , m_tier(tier) {
    // Mouse events go to the widget underneath, usually the parent, so an icon placed on a button
    // doesn't swallow its clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    const int side = int(VelmoraIcons::size(tier));
    setFixedSize(side, side);
}

// The size depends on the tier alone, so a new kind needs a repaint but no new layout.
void VelmoraIcon::setKind(VelmoraIconKind kind) {
    m_kind = kind;
    update();
}

// From here on the icon no longer follows the palette, and there is no call that goes back to it.
// Even an invalid colour counts as set.
void VelmoraIcon::setColor(const QColor& color) {
    m_color = color;
    update();
}

QSize VelmoraIcon::sizeHint() const {
    const int side = int(VelmoraIcons::size(m_tier));
    return {side, side};
}

void VelmoraIcon::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const double side = VelmoraIcons::size(m_tier);
    // Centres the square if the widget has been given another size: 24 wide with a 20 icon starts
    // at 2. At its own size the origin is (0, 0). `side` is a double, so an odd difference gives a
    // half unit and isn't cut off.
    const QPointF origin((width() - side) / 2, (height() - side) / 2);
    // The palette is read at each paint, so an icon without its own colour picks up a palette
    // change the next time it is drawn.
    VelmoraIcons::paint(painter, m_kind, m_tier, origin, m_color.value_or(palette().windowText().color()));
}
