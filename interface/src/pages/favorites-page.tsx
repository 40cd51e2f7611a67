import { ArrowDownAZ, Heart, MapPin, Navigation, Pencil, Plus, Search, Trash2, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { formatCoordinates, parseCoordinatePair } from "../device/coordinates";
import { MAX_LABEL_LENGTH } from "../storage/local-store";
import type { FavoriteLocation } from "../storage/records";
import { useApp } from "../store/app-provider";
import { filterFavorites, normalizeFavoriteSort, type FavoriteSort } from "./favorites-filter";

const NAME_REQUIRED = "Enter a name for this favorite.";
const COORDINATES_REQUIRED = "Enter latitude and longitude, for example 41.3874, 2.1686.";

interface Editor {
  /** The favourite being renamed; null while creating one. */
  id: string | null;
  name: string;
  coordinates: string;
  error: string | null;
}

function FavoriteEditor(props: {
  editor: Editor;
  onChange(editor: Editor): void;
  onSubmit(): void;
  onClose(): void;
}) {
  const { editor, onChange, onSubmit, onClose } = props;
  const renaming = editor.id !== null;
  const nameField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    nameField.current?.focus();
  }, []);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    onSubmit();
  };
  return (
    <form className="glass-card inline-editor" aria-label={renaming ? "Edit favorite" : "Create favorite"} onSubmit={submit}>
      <div className="inline-editor-heading">
        <div>
          <p className="eyebrow">{renaming ? "Edit" : "Import coordinates"}</p>
          <h2>{renaming ? "Rename favorite" : "Save a location"}</h2>
        </div>
        <button type="button" className="icon-button" aria-label="Close favorite editor" onClick={onClose}>
          <X size={18} aria-hidden="true" />
        </button>
      </div>
      <div className="field-grid">
        <label htmlFor="favorite-name">
          Name
          <input
            ref={nameField}
            id="favorite-name"
            maxLength={MAX_LABEL_LENGTH}
            value={editor.name}
            onChange={(event) => onChange({ ...editor, name: event.target.value })}
          />
        </label>
        <label htmlFor="favorite-coordinates">
          Coordinates
          <input
            id="favorite-coordinates"
            className="tabular"
            value={editor.coordinates}
            disabled={renaming}
            onChange={(event) => onChange({ ...editor, coordinates: event.target.value })}
          />
        </label>
      </div>
      {editor.error ? (
        <p className="field-error" role="alert">
          {editor.error}
        </p>
      ) : null}
      <div className="dialog-actions">
        <button type="submit" className="button button-primary">
          {renaming ? "Save name" : "Save favorite"}
        </button>
        <button type="button" className="button button-secondary" onClick={onClose}>
          Cancel
        </button>
      </div>
    </form>
  );
}

function FavoriteCard(props: { favorite: FavoriteLocation; onSelect(): void; onEdit(): void; onRemove(): void }) {
  const { favorite, onSelect, onEdit, onRemove } = props;
  return (
    <article className="glass-card location-card">
      <div className="location-card-main">
        <span className="location-card-icon" aria-hidden="true">
          <MapPin size={18} />
        </span>
        <div className="location-card-copy">
          <h3>{favorite.label}</h3>
          <p className="tabular">{formatCoordinates(favorite, 6)}</p>
        </div>
      </div>
      <div className="location-card-actions">
        <button type="button" className="button button-secondary" onClick={onSelect}>
          <Navigation size={15} aria-hidden="true" /> Select on map
        </button>
        <button type="button" className="icon-button" aria-label={`Edit ${favorite.label}`} onClick={onEdit}>
          <Pencil size={16} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label={`Remove ${favorite.label} from favorites`}
          onClick={onRemove}
        >
          <Trash2 size={16} aria-hidden="true" />
        </button>
      </div>
    </article>
  );
}

export function FavoritesPage() {
  const { favorites, target, saveFavorite, renameFavorite, removeFavorite, selectSavedLocation, setView } = useApp();
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<FavoriteSort>("recent");
  const [editor, setEditor] = useState<Editor | null>(null);
  const shown = useMemo(() => filterFavorites(favorites, search, sort), [favorites, search, sort]);

  const openForNew = () =>
    setEditor({ id: null, name: target.label, coordinates: formatCoordinates(target, 7), error: null });
  const openForRename = (favorite: FavoriteLocation) =>
    setEditor({ id: favorite.id, name: favorite.label, coordinates: formatCoordinates(favorite, 7), error: null });

  const submit = () => {
    if (!editor) return;
    if (!editor.name.trim()) {
      setEditor({ ...editor, error: NAME_REQUIRED });
      return;
    }
    if (editor.id !== null) {
      renameFavorite(editor.id, editor.name);
      setEditor(null);
      return;
    }
    const point = parseCoordinatePair(editor.coordinates);
    if (!point) {
      setEditor({ ...editor, error: COORDINATES_REQUIRED });
      return;
    }
    saveFavorite({ latitude: point.latitude, longitude: point.longitude, label: editor.name.trim() });
    setEditor(null);
  };

  let list;
  if (favorites.length === 0 && !editor) {
    list = (
      <div className="empty-state glass-card">
        <span className="empty-state-icon" aria-hidden="true">
          <Heart size={26} />
        </span>
        <h2>No favorites yet</h2>
        <p>Add the current map pin or import a coordinate pair.</p>
        <div className="dialog-actions">
          <button type="button" className="button button-primary" onClick={openForNew}>
            Add selected location
          </button>
          <button type="button" className="button button-secondary" onClick={() => setView("map")}>
            Open map
          </button>
        </div>
      </div>
    );
  } else if (shown.length === 0) {
    list = (
      <div className="empty-state glass-card">
        <span className="empty-state-icon" aria-hidden="true">
          <Search size={26} />
        </span>
        <h2>No matching favorites</h2>
        <p>Try a different name or coordinate.</p>
      </div>
    );
  } else {
    list = (
      <div className="location-card-grid">
        {shown.map((favorite) => (
          <FavoriteCard
            key={favorite.id}
            favorite={favorite}
            onSelect={() => selectSavedLocation(favorite)}
            onEdit={() => openForRename(favorite)}
            onRemove={() => removeFavorite(favorite.id)}
          />
        ))}
      </div>
    );
  }

  return (
    <section className="content-page favorites-page">
      <header className="page-header">
        <div className="page-header-copy">
          <p className="eyebrow">Stored only on this computer</p>
          <h1>Favorites</h1>
          <p>Create a reusable library of test locations without sending it to a Quorvane server.</p>
        </div>
        <button type="button" className="button button-primary" onClick={openForNew}>
          <Plus size={16} aria-hidden="true" /> Add favorite
        </button>
      </header>

      <div className="collection-toolbar">
        <label className="collection-search">
          <Search size={16} aria-hidden="true" />
          <span className="sr-only">Search favorites</span>
          <input
            type="search"
            placeholder="Search favorites or coordinates"
            value={search}
            onChange={(event) => setSearch(event.target.value)}
          />
        </label>
        <label className="collection-sort">
          <ArrowDownAZ size={16} aria-hidden="true" />
          <span className="sr-only">Sort favorites</span>
          <select value={sort} onChange={(event) => setSort(normalizeFavoriteSort(event.target.value))}>
            <option value="recent">Recently added</option>
            <option value="name">Name</option>
          </select>
        </label>
      </div>

      {editor ? (
        <FavoriteEditor key={editor.id ?? "new"} editor={editor} onChange={setEditor} onSubmit={submit} onClose={() => setEditor(null)} />
      ) : null}
      {list}
    </section>
  );
}
