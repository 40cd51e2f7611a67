// The animation features the interface uses (enter and exit animations, layout animations), loaded
// after the first paint through LazyMotion.
import { domMax } from "motion/react";

export default domMax;
