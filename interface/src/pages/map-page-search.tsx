// The Map page's address search: the form, its error and the list of places found.
import { LoaderCircle, MapPin, Search } from "lucide-react";
import { useState, type FormEvent } from "react";
import { geocoder, type AddressResult } from "../search/geocoder";

const MIN_QUERY_LENGTH = 3;
const SEARCH_FALLBACK = "Address search is unavailable.";

function failureText(reason: unknown): string {
  if (reason instanceof Error && reason.message) return reason.message;
  if (typeof reason === "string" && reason) return reason;
  return SEARCH_FALLBACK;
}

export interface AddressSearchProps {
  results: readonly AddressResult[];
  onResults(results: AddressResult[]): void;
  onChoose(result: AddressResult): void;
}

export function AddressSearch({ results, onResults, onChoose }: AddressSearchProps) {
  const [query, setQuery] = useState("");
  const [searching, setSearching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const canSearch = !searching && query.trim().length >= MIN_QUERY_LENGTH;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!canSearch) return;
    setSearching(true);
    setError(null);
    try {
      onResults(await geocoder.search(query));
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setSearching(false);
    }
  };

  return (
    <>
      <form className="search-box" role="search" onSubmit={submit}>
        <Search size={17} aria-hidden="true" />
        <input
          id="location-search"
          type="search"
          placeholder="Search an address or place"
          aria-label="Search an address or place"
          autoComplete="off"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
        />
        <button type="submit" disabled={!canSearch} aria-label={searching ? "Searching" : undefined}>
          {searching ? <LoaderCircle size={16} className="spin" aria-hidden="true" /> : "Search"}
        </button>
      </form>
      {error || results.length > 0 ? (
        <div className="search-overlay">
          {error ? (
            <div className="inline-error" role="alert">
              <div>
                <strong>Search is unavailable</strong>
                <span>{error}</span>
              </div>
              <button type="button" className="text-button" onClick={() => setError(null)}>
                Enter coordinates
              </button>
            </div>
          ) : null}
          {results.length > 0 ? (
            <div className="search-results" role="group" aria-label="Address results">
              <ul>
                {results.map((result, index) => (
                  <li key={`${index}:${result.id}`}>
                    <button type="button" onClick={() => onChoose(result)}>
                      <MapPin size={16} aria-hidden="true" />
                      <span>{result.label}</span>
                    </button>
                  </li>
                ))}
              </ul>
              <p className="search-attribution">{geocoder.attribution}</p>
            </div>
          ) : null}
        </div>
      ) : null}
    </>
  );
}
