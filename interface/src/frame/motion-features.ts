// The animation features the interface uses (enter and exit animations, layout animations), given to
// LazyMotion.
import { domMax } from "motion/react";

export default domMax;
