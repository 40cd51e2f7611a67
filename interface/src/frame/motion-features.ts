// The animation features loaded after the first paint: layout animations and drag. Enter and exit
// animations come with the entry script (see app.tsx).
import { domMax } from "motion/react";

export default domMax;
