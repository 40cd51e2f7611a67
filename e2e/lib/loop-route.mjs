// A street-route plan that is a closed loop around a centre, as the route mode sends it: the soak run
// follows it for hours, and bench/desktop/compare draws it on the Map page and in the bare window.

/** A loop of `points` steps with `radius` metres around `center`, driven at 13.9 m/s. */
export function loopPlan({ center = { latitude: 48.8566, longitude: 2.3522 }, radius = 9_500, points = 2_000 } = {}) {
  const path = [];
  let distance = 0;
  let previous = null;
  for (let i = 0; i <= points; i += 1) {
    const angle = (2 * Math.PI * i) / points;
    const point = {
      latitude: center.latitude + (radius * Math.sin(angle)) / 111_320,
      longitude: center.longitude + (radius * Math.cos(angle)) / (111_320 * Math.cos((center.latitude * Math.PI) / 180)),
    };
    if (previous) distance += (2 * Math.PI * radius) / points;
    path.push({ ...point, distanceMeters: Math.round(distance * 100) / 100 });
    previous = point;
  }
  const total = path[path.length - 1].distanceMeters;
  return {
    profile: "driving",
    stops: [
      { latitude: path[0].latitude, longitude: path[0].longitude, dwellSeconds: 0, routeDistanceMeters: 0 },
      { latitude: path[points].latitude, longitude: path[points].longitude, dwellSeconds: 0, routeDistanceMeters: total },
    ],
    path,
    totalDistanceMeters: total,
    estimatedTravelSeconds: Math.round(total / 13.9),
    calculatedAt: new Date().toISOString().replace(/\.\d+Z$/, "Z"),
  };
}
